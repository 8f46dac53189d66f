// Thin checked wrappers over a handful of server services.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

extern "C" {
struct MemoryContextData;
struct StringInfoData;
struct SnapshotData;
struct varlena;
}

namespace zeb {

// The server's data directory, or "/tmp/zeb/" when none is set.
std::string get_data_dir();

// A binary send buffer (pq_begintypsend ... pq_endtypsend) whose buffer and
// finished value are owned by `owner` (normally zeb::caller_context()).
class SendStringInfo {
public:
    explicit SendStringInfo(MemoryContextData* owner);
    void send_bytes(std::string_view bytes);
    // The bytea value of a binary send function.
    struct varlena* finish();
    SendStringInfo(const SendStringInfo&) = delete;
    SendStringInfo& operator=(const SendStringInfo&) = delete;

private:
    // In the owner; an unfinished buffer is left to the server's clean-up of
    // that context.
    MemoryContextData* owner_;
    StringInfoData* buf_;
};

// GetTransactionSnapshot; a null result is an internal fault.
SnapshotData* get_transaction_snapshot();

// BackgroundWorkerInitializeConnection for names of at most 63 characters;
// a longer name is reported as an ERROR.
void background_worker_initialize_connection(const char* dbname, const char* username,
                                             std::uint32_t flags);

// proc_exit: does not return.
[[noreturn]] void process_exit(int code);

}  // namespace zeb
