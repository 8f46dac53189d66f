/*
 * Guarded wrappers over single server services: the data directory, a binary send buffer, the
 * transaction snapshot, a background worker's connection and process exit. Each server call runs
 * inside pg_guard, so a server error comes back as a C++ exception.
 */
#include "zebx/bindings/pg.hpp"

#include <cstring>

#include "zebx/bindings/guard.hpp"
#include "zebx/bindings/memory.hpp"
#include "zebx/bindings/report.hpp"
#include "zebx/bindings/services.hpp"
#include "zebx/pure/panic.hpp"

namespace zeb {

std::string get_data_dir() {
    // When the server has no data directory set, this fixed path is returned instead.
    if (DataDir == nullptr) return "/tmp/zeb/";
    return DataDir;
}

// The server grows and finishes the buffer in the current context: each
// call makes the owner current for its duration.
SendStringInfo::SendStringInfo(MemoryContextData* owner)
    : owner_(owner), buf_(static_cast<StringInfoData*>(palloc_in(owner, sizeof(StringInfoData)))) {
    MemoryContextScope in(owner_);
    StringInfo b = buf_;
    pg_guard([&] { pq_begintypsend(b); });
}

void SendStringInfo::send_bytes(std::string_view bytes) {
    MemoryContextScope in(owner_);
    StringInfo b = buf_;
    pg_guard([&] { pq_sendbytes(b, bytes.data(), static_cast<int>(bytes.size())); });
}

struct varlena* SendStringInfo::finish() {
    MemoryContextScope in(owner_);
    StringInfo b = buf_;
    return reinterpret_cast<struct varlena*>(pg_guard([&] { return pq_endtypsend(b); }));
}

SnapshotData* get_transaction_snapshot() {
    Snapshot s = pg_guard([] { return GetTransactionSnapshot(); });
    if (s == nullptr) panic("Snapshot is null ptr");
    return s;
}

void background_worker_initialize_connection(const char* dbname, const char* username,
                                             std::uint32_t flags) {
    // A longer name raises a ReportedError before the server is reached; the length is counted in
    // bytes, not characters.
    if (std::strlen(dbname) > 63)
        raise_message("zebx::bindings::bgworker", __LINE__, "Database name should be less than 64 symbols");
    pg_guard([&] { BackgroundWorkerInitializeConnection(dbname, username, flags); });
}

void process_exit(int code) {
    // proc_exit does not return, and pg_unreachable tells the compiler so.
    proc_exit(code);
    pg_unreachable();
}

}  // namespace zeb
