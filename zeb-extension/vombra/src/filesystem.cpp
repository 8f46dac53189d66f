// The file store bound to the server process: the storage root from the
// settings, the current database's id, the trace lines, and the flush of
// every value file written by a transaction before that transaction commits.
#include "zebx/bindings/pg.hpp"

#include "access/xact.h"

#include "vombra/server.hpp"
#include "zebx/bindings/guard.hpp"
#include "zebx/bindings/report.hpp"

namespace vombra {

namespace {

constexpr const char* kComponent = "vombra::filesystem";

// Files written by the current transaction. A committed row must never
// reference a file that a crash can lose, so the pre-commit step flushes
// each file and every directory entry leading to it; the flush is paid once
// per transaction, whatever the number of values.
DurabilityTracker g_pending;
bool g_callback_registered = false;
// The failure text of the flush; static so that raising the report from the
// callback leaves no C++ object behind.
std::string g_flush_error;

bool flush_pending() noexcept {
    try {
        const std::size_t files = g_pending.pending_files();
        auto r = g_pending.sync_all();
        if (!r.ok()) {
            g_flush_error = "vombra: cannot make the values of this transaction durable: " + r.error().message();
            return false;
        }
        if (message_level_is_interesting(DEBUG1))
            zeb::report(zeb::kDebug1, kComponent, __LINE__,
                        "vombra: " + std::to_string(files) + " value files synchronised before commit");
        VOMBRA_TRACE(kComponent, "vombra: value directories synchronised before commit: " +
                                     std::to_string(r->directories));
        return true;
    } catch (const std::exception& e) {
        g_pending.clear();
        g_flush_error = std::string("vombra: cannot make the values of this transaction durable: ") + e.what();
        return false;
    } catch (...) {
        g_pending.clear();
        g_flush_error = "vombra: cannot make the values of this transaction durable";
        return false;
    }
}

extern "C" void vombra_xact_callback(XactEvent event, void*) {
    switch (event) {
        case XACT_EVENT_PRE_COMMIT:
        case XACT_EVENT_PARALLEL_PRE_COMMIT:
        case XACT_EVENT_PRE_PREPARE:
            if (g_pending.empty()) return;
            if (!flush_pending()) {
                zeb::ErrorGuard g = zeb::pg_errstart(ERROR, kComponent, __LINE__);
                if (g.started()) {
                    errmsg("%s", g_flush_error.c_str());
                    g.finish();
                }
            }
            return;
        default:
            // Commit, abort, prepare: nothing of this transaction is pending
            // any longer.
            g_pending.clear();
            return;
    }
}

void track_for_commit(const fs::path& file, const Uuid& uuid, const std::vector<fs::path>& created) {
    if (!g_callback_registered) {
        zeb::pg_guard([] { RegisterXactCallback(vombra_xact_callback, nullptr); });
        g_callback_registered = true;
    }
    g_pending.file_written(file, value_dir_chain(storage_root(), current_database_id(), uuid), created);
}

// The value directory and file of a record, with the trace line of `op`.
// The trace names the directory only: it carries the UUID, while the file
// name would add the creating transaction, the rest of a reference.
std::pair<fs::path, fs::path> paths_of(const Vombra& v, const char* op) {
    const fs::path dir = build_dir_path(storage_root(), v.uuid);
    fs::path file = build_file_path(dir, v.uuid, v.tx_min);
    VOMBRA_TRACE(kComponent, std::string(op) + " dir: " + utf8_lossy(dir.native()));
    return {dir, std::move(file)};
}

}  // namespace

fs::path storage_root() { return fs::path(filesystem_params().storage_path); }

std::uint32_t current_database_id() { return static_cast<std::uint32_t>(MyDatabaseId); }

fs::path build_dir_path_dbroot(const fs::path& root) { return vombra::build_dir_path_dbroot(root, current_database_id()); }

fs::path build_dir_path(const fs::path& root, const Uuid& uuid) {
    return vombra::build_dir_path(root, current_database_id(), uuid);
}

fs::path build_trash_path(const fs::path& root, const Uuid& uuid) {
    return vombra::build_trash_path(root, current_database_id(), uuid);
}

Uuid back_build_file_path(const fs::path& root, const fs::path& file) {
    if (!trace_on()) return vombra::back_build_file_path(root, file, {});
    return vombra::back_build_file_path(root, file, [](const std::string& line) {
        zeb::report(zeb::kDebug3, kComponent, __LINE__, line);
    });
}

FsResult filesystem_save(const Vombra& v, std::string_view bytes) {
    VOMBRA_TRACE(kComponent, "filesystem_save entered");
    VOMBRA_TRACE(kComponent, "filesystem_save: Vombra: " + vombra_trace_text(v) + ", len: " + std::to_string(bytes.size()));
    auto [dir, file] = paths_of(v, "filesystem_save");
    std::vector<fs::path> created;
    ZEB_TRY(create_dir_all(dir, created));
    ZEB_TRY(write_value_file(file, bytes));
    track_for_commit(file, v.uuid, created);
    VOMBRA_TRACE(kComponent, "filesystem_save finished");
    return {};
}

zeb::Result<ValueFileReader, VombraFilesystemError> filesystem_open(const Vombra& v) {
    VOMBRA_TRACE(kComponent, "filesystem_read entered");
    VOMBRA_TRACE(kComponent, "vombra: filesystem_read: Vombra: " + vombra_trace_text(v));
    auto paths = paths_of(v, "filesystem_read");
    return ValueFileReader::open(paths.second);
}

zeb::Result<std::vector<std::uint8_t>, VombraFilesystemError> filesystem_read(const Vombra& v) {
    auto reader = ZEB_TRY(filesystem_open(v));
    const std::uint64_t size = ZEB_TRY(reader.size());
    std::vector<std::uint8_t> buf(size);
    const std::size_t got = ZEB_TRY(reader.read_into(buf.data(), buf.size()));
    buf.resize(got);
    return buf;
}

zeb::Result<std::uint64_t, VombraFilesystemError> filesystem_length(const Vombra& v) {
    VOMBRA_TRACE(kComponent, "filesystem_length entered");
    VOMBRA_TRACE(kComponent, "vombra: filesystem_length: Vombra: " + vombra_trace_text(v));
    auto paths = paths_of(v, "filesystem_length");
    auto size = ZEB_TRY(value_file_length(paths.second));
    VOMBRA_TRACE(kComponent, "filesystem_length finished");
    return size;
}

}  // namespace vombra
