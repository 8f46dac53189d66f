// The file store bound to the server process: the storage root from the
// settings, the current database's id, the trace lines, the flush of every
// value file written by a transaction before that transaction commits, and
// the removal of those files when the transaction aborts.
#include "zebx/bindings/pg.hpp"

extern "C" {
#include "access/xact.h"
#include "executor/spi.h"
#include "tcop/pquery.h"
#include "utils/plancache.h"
#include "utils/portal.h"
}

#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <optional>

#include "vombra/server.hpp"
#include "zebx/bindings/entry.hpp"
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
int g_flush_sqlstate = zeb::sqlstate::kIoError;

// What the last successful flush synchronised, for its report.
std::size_t g_flushed_files = 0;
std::size_t g_flushed_directories = 0;
std::size_t g_flushed_file_systems = 0;  // flushed whole instead, or 0

// Makes no server call: the reports follow separately (see below).
bool flush_pending() noexcept {
    try {
        g_flushed_files = g_pending.pending_files();
        auto r = g_pending.sync_all();
        if (!r.ok()) {
            g_flush_error = "vombra: cannot make the values of this transaction durable: " + r.error().message();
            g_flush_sqlstate = r.error().sqlstate();
            return false;
        }
        g_flushed_directories = r->directories;
        g_flushed_file_systems = r->file_systems;
        return true;
    } catch (const std::exception& e) {
        g_pending.clear();
        g_flush_sqlstate = zeb::sqlstate::kIoError;
        g_flush_error = std::string("vombra: cannot make the values of this transaction durable: ") + e.what();
        return false;
    } catch (...) {
        g_pending.clear();
        g_flush_sqlstate = zeb::sqlstate::kIoError;
        g_flush_error = "vombra: cannot make the values of this transaction durable";
        return false;
    }
}

// The flush's reports. A report may service an interrupt that arrived
// meanwhile (a cancel, a timeout): the server's error goes on as it is, so
// the commit fails with the cancel, not with an internal error.
void report_flushed(void*) {
    if (message_level_is_interesting(DEBUG1))
        zeb::report(zeb::kDebug1, kComponent, __LINE__,
                    "vombra: " + std::to_string(g_flushed_files) + " value files synchronised before commit");
    VOMBRA_TRACE(kComponent,
                 "vombra: value directories synchronised before commit: " + std::to_string(g_flushed_directories));
    // Which of the two ways served (see DurabilityTracker::sync_all): the
    // tests read it, since a crash of the server alone keeps the operating
    // system's cache and cannot tell them apart.
    if (g_flushed_file_systems > 0 && message_level_is_interesting(DEBUG1))
        zeb::report(zeb::kDebug1, kComponent, __LINE__,
                    "vombra: by one syncfs of each file system holding them: " +
                        std::to_string(g_flushed_file_systems));
}

// Files and directories created by the current top-level transaction,
// subtransactions included. When the transaction aborts nothing committed
// can refer to them, so they go at once instead of waiting for the vacuum.
// A file of a subtransaction that aborts alone stays: its value may live on
// in the parent (a PL/pgSQL variable assigned in an exception block).
//
// Server objects that outlive a transaction can keep a value made in it: a
// literal in a prepared statement or in a cached PL/pgSQL plan becomes a
// constant of the plan when the statement is analysed. After removing the
// files, every cached plan of the backend is therefore marked for
// re-analysis, which makes such a literal again, in a file of the
// transaction that uses it.
//
// A ROLLBACK inside a procedure or a DO block aborts the transaction while
// the statement that runs it goes on: its variables may still hold values
// made before the ROLLBACK and store them in a later transaction, so those
// files wait for the vacuum, as those of an aborted subtransaction do. An
// abort caused by an error (or by the end of the session) has failed the
// running statement before the callback runs, so its files go at once.
CreatedFiles g_created;

bool rolled_back_by_running_statement() noexcept {
    return ActivePortal != nullptr && ActivePortal->status == PORTAL_ACTIVE && SPI_inside_nonatomic_context();
}

void remove_created_files() noexcept {
    if (g_created.empty()) return;
    if (rolled_back_by_running_statement()) {
        g_created.clear();
        return;
    }
    const std::size_t removed = g_created.remove_all();
    if (removed > 0) ResetPlanCache();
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
                    g.sqlstate(g_flush_sqlstate);
                    errmsg("%s", g_flush_error.c_str());
                    g.finish();
                }
            }
            zeb::run_callback(&report_flushed, nullptr);
            return;
        case XACT_EVENT_ABORT:
            g_pending.clear();
            remove_created_files();
            return;
        default:
            // Commit, prepare (the prepared transaction may still commit;
            // its files are left to the vacuum), parallel worker's end:
            // nothing of this transaction is pending any longer.
            g_pending.clear();
            g_created.clear();
            return;
    }
}

void ensure_xact_callback() {
    if (g_callback_registered) return;
    zeb::pg_guard([] { RegisterXactCallback(vombra_xact_callback, nullptr); });
    g_callback_registered = true;
}

void track_for_commit(const fs::path& file, const Uuid& uuid, Layout layout, const std::vector<fs::path>& created) {
    g_pending.file_written(file, value_dir_chain(storage_root(), current_database_id(), uuid, layout), created);
}

// The layout of the current database's store, as last read, and the
// database directory it was read for. A marker never changes once written
// (an upgrade only adds one where there was none), so a store with a marker
// is read once per process; one without is read again before every write
// and after every failed lookup, so that an upgrade made by another session
// takes effect at once.
std::optional<StoreLayout> g_layout;
std::string g_layout_dir;

void remember_layout(const StoreLayout& l) {
    g_layout = l;
    g_layout_dir = build_dir_path_dbroot(storage_root(), current_database_id()).native();
}

bool layout_known() {
    return g_layout && g_layout_dir == build_dir_path_dbroot(storage_root(), current_database_id()).native();
}

// The layout for a lookup; `again`: read the marker again unless it was
// found before (after a lookup that found nothing).
zeb::Result<StoreLayout, VombraFilesystemError> layout_for_reading(bool again = false) {
    if (layout_known() && (g_layout->has_marker() || !again)) return *g_layout;
    auto l = ZEB_TRY(read_store_layout(build_dir_path_dbroot(storage_root(), current_database_id())));
    remember_layout(l);
    return l;
}

// The layout for a new value; creates the store when it does not exist.
zeb::Result<StoreLayout, VombraFilesystemError> layout_for_writing() {
    if (layout_known() && g_layout->has_marker()) return *g_layout;
    auto l = ZEB_TRY(open_store(storage_root(), current_database_id()));
    remember_layout(l);
    return l;
}

// Between the chunks of a long read or write.
void interrupt_check() { zeb::check_for_interrupts(); }

// A storage root set in the configuration must be safe to write into. A
// missing root is made first (with the server's umask, which gives others
// no access), as the first value always did. Only the administrator and the
// server's user can change a root that passed, so one pass per process is
// enough.
bool g_root_checked = false;

FsResult check_root_for_writing() {
    if (g_root_checked) return {};
    const fs::path root = storage_root();
    if (root.empty()) return {};  // the data directory, the server's own
    ZEB_TRY(prepare_storage_root(root, static_cast<unsigned>(::geteuid())));
    g_root_checked = true;
    return {};
}

// Creates the value directory and the file and writes the bytes; every
// file and directory created is recorded for removal at abort as soon as it
// exists. A concurrent abort may remove a directory that this call found in
// place, between its creation of the directories and of the file: the
// creation is then tried again.
FsResult create_value_file(const fs::path& dir, const fs::path& file, std::string_view bytes,
                           std::vector<fs::path>& created) {
    constexpr int kAttempts = 3;
    for (int attempt = 1;; ++attempt) {
        std::vector<fs::path> made;
        auto dirs = create_dir_all(dir, made);
        g_created.directories_created(made);
        created.insert(created.end(), made.begin(), made.end());
        ZEB_TRY(std::move(dirs));
        auto written = write_value_file(file, bytes, [&] { g_created.file_created(file); }, interrupt_check);
        if (written.ok() || attempt == kAttempts || written.error().kind() != VombraFilesystemError::Kind::CreateFile ||
            written.error().os_error() != ENOENT)
            return written;
    }
}

// The value directory and file of a record in `layout`, with the trace
// line of `op`. The trace names the directory only: it carries the UUID,
// while the file name would add the creating transaction, the rest of a
// reference.
std::pair<fs::path, fs::path> paths_of(const Vombra& v, Layout layout, const char* op) {
    const fs::path dir = vombra::build_dir_path(storage_root(), current_database_id(), v.uuid, layout);
    fs::path file = vombra::build_file_path(dir, v.uuid, v.tx_min, layout);
    VOMBRA_TRACE(kComponent, std::string(op) + " dir: " + utf8_lossy(dir.native()));
    return {dir, std::move(file)};
}

fs::path trash_file_of(const Vombra& v, Layout layout) {
    return vombra::build_file_path(vombra::build_trash_path(storage_root(), current_database_id(), v.uuid, layout),
                                   v.uuid, v.tx_min, layout);
}

// Runs `attempt` on the value's place in each layout of the store, the
// layout of new values first, until one finds the file; the result of the
// first layout when none does. After a lookup that found nothing in a store
// without a marker, the marker is read again: the store may have been
// upgraded meanwhile.
template <class T>
zeb::Result<T, VombraFilesystemError> in_each_layout(
    const Vombra& v, const char* op,
    const std::function<zeb::Result<T, VombraFilesystemError>(const fs::path&)>& attempt) {
    std::optional<zeb::Result<T, VombraFilesystemError>> first;
    std::vector<Layout> tried;
    for (bool again : {false, true}) {
        const StoreLayout store = ZEB_TRY(layout_for_reading(again));
        for (Layout l : store.search_order()) {
            if (std::find(tried.begin(), tried.end(), l) != tried.end()) continue;
            tried.push_back(l);
            auto r = attempt(paths_of(v, l, op).second);
            if (r.ok() || r.error().os_error() != ENOENT) return r;
            if (!first) first.emplace(std::move(r));
        }
    }
    return std::move(*first);
}

// The trash place of a value whose file is missing from the store: a value
// moved there by mistake still reads, and the log says how to put it back.
std::optional<fs::path> trash_fallback(const Vombra& v, const VombraFilesystemError& err, const char* op) {
    auto trash = filesystem_trash_copy(v, err);
    if (!trash) return std::nullopt;
    zeb::report(zeb::kLog, kComponent, __LINE__,
                std::string(op) + ": value file '" + utf8_lossy(err.path().native()) +
                    "' is missing, read from the trash: '" + utf8_lossy(trash->native()) +
                    "' (vombra_untrash puts it back)");
    return trash;
}

}  // namespace

fs::path storage_root() { return fs::path(filesystem_params().storage_path); }

std::uint32_t current_database_id() { return static_cast<std::uint32_t>(MyDatabaseId); }

fs::path build_dir_path_dbroot(const fs::path& root) { return vombra::build_dir_path_dbroot(root, current_database_id()); }

Uuid back_build_file_path(const fs::path& root, const fs::path& file) {
    if (!trace_on()) return vombra::back_build_file_path(root, file, {});
    return vombra::back_build_file_path(root, file, [](const std::string& line) {
        zeb::report(zeb::kDebug3, kComponent, __LINE__, line);
    });
}

FsResult filesystem_save(const Vombra& v, std::string_view bytes) {
    VOMBRA_TRACE(kComponent, "filesystem_save entered");
    VOMBRA_TRACE(kComponent, "filesystem_save: Vombra: " + vombra_trace_text(v) + ", len: " + std::to_string(bytes.size()));
    ZEB_TRY(check_root_for_writing());
    const Layout layout = ZEB_TRY(layout_for_writing()).writes;
    auto [dir, file] = paths_of(v, layout, "filesystem_save");
    ensure_xact_callback();
    std::vector<fs::path> created;
    ZEB_TRY(create_value_file(dir, file, bytes, created));
    track_for_commit(file, v.uuid, layout, created);
    VOMBRA_TRACE(kComponent, "filesystem_save finished");
    return {};
}

zeb::Result<ValueFileReader, VombraFilesystemError> filesystem_open(const Vombra& v, bool from_trash) {
    VOMBRA_TRACE(kComponent, "filesystem_read entered");
    VOMBRA_TRACE(kComponent, "vombra: filesystem_read: Vombra: " + vombra_trace_text(v));
    auto reader = in_each_layout<ValueFileReader>(v, "filesystem_read", [](const fs::path& file) {
        return ValueFileReader::open(file);
    });
    if (reader.ok() || !from_trash) return reader;
    if (auto trash = trash_fallback(v, reader.error(), "filesystem_read")) {
        auto from_trash = ValueFileReader::open(*trash);
        if (from_trash.ok()) {
            from_trash->hold_in_trash();
            return from_trash;
        }
    }
    return reader;
}

std::optional<fs::path> filesystem_trash_copy(const Vombra& v, const VombraFilesystemError& err) {
    if (err.os_error() != ENOENT) return std::nullopt;
    auto store = layout_for_reading();
    if (!store.ok()) return std::nullopt;
    for (Layout l : store->search_order()) {
        fs::path trash = trash_file_of(v, l);
        struct stat st;
        if (::lstat(trash.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return trash;
    }
    return std::nullopt;
}

ValuePaths value_paths(const Vombra& v) {
    const fs::path root = storage_root();
    const std::uint32_t dbid = current_database_id();
    auto store = layout_for_reading();
    if (!store.ok()) zeb::raise_error(kComponent, __LINE__, "", store.error(), false);
    const Layout l = layout_of_value(root, dbid, *store, v.uuid, v.tx_min);
    ValuePaths p;
    p.dir = vombra::build_dir_path(root, dbid, v.uuid, l);
    p.file = vombra::build_file_path(p.dir, v.uuid, v.tx_min, l);
    p.trash_dir = vombra::build_trash_path(root, dbid, v.uuid, l);
    p.trash_file = vombra::build_file_path(p.trash_dir, v.uuid, v.tx_min, l);
    return p;
}

zeb::Result<StoreLayout, VombraFilesystemError> current_store_layout() { return layout_for_reading(true); }

zeb::Result<std::vector<std::uint8_t>, VombraFilesystemError> filesystem_read(const Vombra& v) {
    auto reader = ZEB_TRY(filesystem_open(v));
    const std::uint64_t size = ZEB_TRY(reader.size());
    std::vector<std::uint8_t> buf(size);
    const std::size_t got = ZEB_TRY(reader.read_into(buf.data(), buf.size(), interrupt_check));
    buf.resize(got);
    return buf;
}

zeb::Result<std::uint64_t, VombraFilesystemError> filesystem_length(const Vombra& v) {
    VOMBRA_TRACE(kComponent, "filesystem_length entered");
    VOMBRA_TRACE(kComponent, "vombra: filesystem_length: Vombra: " + vombra_trace_text(v));
    auto size = in_each_layout<std::uint64_t>(v, "filesystem_length",
                                              [](const fs::path& file) { return value_file_length(file); });
    if (!size.ok()) {
        auto trash = trash_fallback(v, size.error(), "filesystem_length");
        if (!trash) return size;
        auto from_trash = value_file_length(*trash);
        if (!from_trash.ok()) return size;
        size = std::move(from_trash);
    }
    VOMBRA_TRACE(kComponent, "filesystem_length finished");
    return size;
}

}  // namespace vombra
