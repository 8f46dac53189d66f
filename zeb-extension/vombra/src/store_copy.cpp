// The store over a database's life: CREATE DATABASE ... TEMPLATE gives the
// new database a copy of the template's store, DROP DATABASE and DROP
// EXTENSION move the store into the root's trash. With the library
// preloaded this happens in the statements themselves (a utility hook and
// an object access hook); otherwise vombra_copy_store completes a copy and
// vombra_trash_dropped_stores collects the stores of dropped databases.
#include "zebx/bindings/pg.hpp"

extern "C" {
#include "access/xact.h"
#include "catalog/objectaccess.h"
#include "catalog/pg_database.h"
#include "catalog/pg_extension.h"
#include "commands/dbcommands.h"
#include "commands/defrem.h"
#include "commands/extension.h"
#include "storage/lmgr.h"
#include "tcop/utility.h"
#include "utils/builtins.h"
}

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <optional>
#include <string>
#include <system_error>

#include "vombra/server.hpp"
#include "vombra/store_copy.hpp"
#include "zebx/bindings/entry.hpp"
#include "zebx/bindings/guard.hpp"
#include "zebx/bindings/report.hpp"

namespace vombra {

namespace {

constexpr const char* kComponent = "vombra::store_copy";

fs::path store_of(std::uint32_t dbid) { return build_dir_path_dbroot(storage_root(), dbid); }

// The SQLSTATE the server gives a failed file operation.
int sqlstate_of_os_error(int err) {
    switch (err) {
        case EACCES:
        case EPERM: return ERRCODE_INSUFFICIENT_PRIVILEGE;
        case ENOENT: return ERRCODE_UNDEFINED_FILE;
        case ENOSPC:
        case EDQUOT: return ERRCODE_DISK_FULL;
        default: return ERRCODE_IO_ERROR;
    }
}

[[noreturn]] void raise_copy_failure(const std::string& what, const VombraFilesystemError& e, const fs::path& from,
                                     const fs::path& to) {
    std::string hint;
    switch (e.os_error()) {
        case EACCES:
        case EPERM: hint = "Give the server's operating system user write access to the store root."; break;
        case ENOSPC:
        case EDQUOT: hint = "Free space on the file system of the store root, then run the statement again."; break;
        default: hint = "Nothing of the source store was changed; correct the cause and run the statement again.";
    }
    throw zeb::ReportedError(kComponent, __LINE__, what + ": " + e.message())
        .with_sqlstate(e.os_error() != 0 ? sqlstate_of_os_error(e.os_error()) : ERRCODE_IO_ERROR)
        .with_detail("Copying the vombra store \"" + utf8_lossy(from.native()) + "\" to \"" +
                     utf8_lossy(to.native()) + "\".")
        .with_hint(hint);
}

void interrupt_check() { zeb::check_for_interrupts(); }

std::string copy_summary(const CopyStats& s) {
    std::string t = std::to_string(s.linked) + " files linked, " + std::to_string(s.copied) + " copied (" +
                    std::to_string(s.copied_bytes) + " bytes)";
    if (!s.link_refused.empty()) t += "; the file system refused hard links (" + s.link_refused + "), so files were copied";
    return t;
}

// Copies `from` into `to` twice: the second run picks up what a writer still
// finishing added, or a vacuum moved from the store into the trash, while
// the first one walked.
CopyStats copy_twice(const fs::path& from, const fs::path& to, const std::string& what) {
    auto first = copy_store_tree(from, to, interrupt_check);
    if (!first.ok()) raise_copy_failure(what, first.error(), from, to);
    auto second = copy_store_tree(from, to, interrupt_check);
    if (!second.ok()) raise_copy_failure(what, second.error(), from, to);
    CopyStats s = *first;
    s.linked += second->linked;
    s.copied += second->copied;
    s.copied_bytes += second->copied_bytes;
    if (s.link_refused.empty()) s.link_refused = second->link_refused;
    return s;
}

// The origin list of a copy: the source, its own sources, and what the
// target knew already.
void record_origin(const fs::path& target, std::uint32_t source_oid, const fs::path& source_dir,
                   const std::string& what) {
    auto theirs = read_origin_file(source_dir);
    if (!theirs.ok()) raise_copy_failure(what, theirs.error(), source_dir, target);
    auto ours = read_origin_file(target);
    if (!ours.ok()) raise_copy_failure(what, ours.error(), source_dir, target);
    std::vector<std::uint32_t> list{source_oid};
    list.insert(list.end(), theirs->begin(), theirs->end());
    list.insert(list.end(), ours->begin(), ours->end());
    auto w = write_origin_file(target, parse_origin(origin_text(list)));
    if (!w.ok()) raise_copy_failure(what, w.error(), source_dir, target);
}

bool path_exists(const fs::path& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0;
}

// Moves a store into the root's trash; a failure is a WARNING (the
// database or extension is gone already; the store stays where it was).
void trash_store(std::uint32_t dbid, const char* why) {
    const fs::path dir = store_of(dbid);
    auto r = move_store_to_root_trash(storage_root(), dir,
                                      root_trash_entry_name(dbid, std::time(nullptr), static_cast<long>(::getpid())));
    if (!r.ok()) {
        zeb::report(zeb::kWarning, kComponent, __LINE__,
                    std::string("vombra: the store of ") + why + " stays in place: " + r.error().message());
        return;
    }
    if (*r)
        zeb::report(zeb::kLog, kComponent, __LINE__,
                    std::string("vombra: the store of ") + why + " \"" + utf8_lossy(dir.native()) +
                        "\" was moved into the trash of the store root");
}

// ------------------------------------------------------------ CREATE DATABASE

// The copy that the current CREATE DATABASE makes; undone when it aborts.
struct PendingCopy {
    bool active = false;
    std::uint32_t source = 0;
    fs::path source_dir, staging, target;
    bool placed = false;  // staging renamed to target
};
PendingCopy g_copy;
unsigned g_copy_counter = 0;

std::string template_name(const CreatedbStmt* stmt) {
    ListCell* lc;
    foreach (lc, stmt->options) {
        DefElem* d = static_cast<DefElem*>(lfirst(lc));
        if (std::string_view(d->defname) == "template")
            return zeb::pg_guard([&] { return std::string(defGetString(d)); });
    }
    return "template1";
}

void before_createdb(void* arg) {
    const auto* stmt = static_cast<const CreatedbStmt*>(arg);
    if (!params_filled()) fill_vombra_params();
    g_copy = PendingCopy{};
    const std::string tmpl = template_name(stmt);
    const Oid src = zeb::pg_guard([&] { return get_database_oid(tmpl.c_str(), true); });
    if (src == InvalidOid) return;  // the server reports it
    g_copy.active = true;
    g_copy.source = static_cast<std::uint32_t>(src);
    g_copy.source_dir = store_of(g_copy.source);
    if (!path_exists(g_copy.source_dir)) return;
    // The lock that CREATE DATABASE takes on its template: no session
    // connects to the template until the statement ends.
    zeb::pg_guard([&] { LockSharedObject(DatabaseRelationId, src, 0, ShareLock); });
    g_copy.staging = storage_root() / (std::string(kCopyPrefix) + std::to_string(::getpid()) + "-" +
                                       std::to_string(++g_copy_counter));
    copy_twice(g_copy.source_dir, g_copy.staging,
               "CREATE DATABASE cannot copy the vombra store of template database \"" + tmpl + "\"");
}

void after_createdb(void* arg) {
    const auto* stmt = static_cast<const CreatedbStmt*>(arg);
    if (!g_copy.active) return;
    const Oid oid = zeb::pg_guard([&] { return get_database_oid(stmt->dbname, false); });
    g_copy.target = store_of(static_cast<std::uint32_t>(oid));
    // A store left under this id by a database dropped without the library.
    if (path_exists(g_copy.target)) trash_store(static_cast<std::uint32_t>(oid), "an earlier database with the same id");
    if (g_copy.staging.empty()) return;
    const std::string what = "CREATE DATABASE cannot copy the vombra store of its template";
    // The template was locked by the statement from its check on: what its
    // last sessions wrote before they ended is picked up now.
    auto last = copy_store_tree(g_copy.source_dir, g_copy.staging, interrupt_check);
    if (!last.ok()) raise_copy_failure(what, last.error(), g_copy.source_dir, g_copy.staging);
    record_origin(g_copy.staging, g_copy.source, g_copy.source_dir, what);
    auto synced = sync_tree(g_copy.staging);
    if (!synced.ok()) raise_copy_failure(what, synced.error(), g_copy.source_dir, g_copy.staging);
    if (::rename(g_copy.staging.c_str(), g_copy.target.c_str()) != 0)
        raise_copy_failure(what, VombraFilesystemError::with_os_error(VombraFilesystemError::Kind::CreateDir,
                                                                      g_copy.target, errno),
                           g_copy.source_dir, g_copy.target);
    g_copy.placed = true;
    auto root_synced = sync_path(storage_root().empty() ? fs::path(".") : storage_root(), true);
    if (!root_synced.ok()) raise_copy_failure(what, root_synced.error(), g_copy.source_dir, g_copy.target);
    zeb::report(zeb::kDebug1, kComponent, __LINE__, "vombra: store of the new database copied: " + copy_summary(*last));
}

// Removes a staging directory of ours: only a name of the copy prefix
// directly under the root.
void remove_staging(const fs::path& staging) noexcept {
    if (staging.empty() || staging.filename().native().rfind(kCopyPrefix, 0) != 0) return;
    std::error_code ec;
    fs::remove_all(staging, ec);
}

// ------------------------------------------------------------ DROP DATABASE

Oid g_dropping_db = InvalidOid;

void before_dropdb(void* arg) {
    const auto* stmt = static_cast<const DropdbStmt*>(arg);
    g_dropping_db = zeb::pg_guard([&] { return get_database_oid(stmt->dbname, true); });
}

void after_dropdb(void* arg) {
    const auto* stmt = static_cast<const DropdbStmt*>(arg);
    const Oid dropped = std::exchange(g_dropping_db, InvalidOid);
    if (dropped == InvalidOid) return;
    if (zeb::pg_guard([&] { return get_database_oid(stmt->dbname, true); }) == dropped) return;
    if (!params_filled()) fill_vombra_params();
    trash_store(static_cast<std::uint32_t>(dropped), ("dropped database \"" + std::string(stmt->dbname) + "\"").c_str());
}

// ------------------------------------------------------------ DROP EXTENSION

// The transaction nesting level that dropped the extension (0: none), and
// whether the drop still holds at commit.
int g_ext_drop_level = 0;
bool g_trash_at_commit = false;

void on_extension_drop(void* arg) {
    const Oid ext = *static_cast<const Oid*>(arg);
    const bool ours = zeb::pg_guard([&] {
        char* name = get_extension_name(ext);
        return name != nullptr && strcmp(name, "vombra") == 0;
    });
    if (ours) g_ext_drop_level = zeb::pg_guard([] { return GetCurrentTransactionNestLevel(); });
}

void check_extension_gone(void*) {
    // Created again in the same transaction: its new values live there.
    g_trash_at_commit = zeb::pg_guard([] { return get_extension_oid("vombra", true); }) == InvalidOid;
}

void trash_own_store(void*) {
    if (!params_filled()) return;
    trash_store(current_database_id(), "the dropped extension");
}

// ------------------------------------------------------------ transaction ends

void finish_copy_abort(void*) {
    if (g_copy.placed) trash_store(static_cast<std::uint32_t>(std::stoul(g_copy.target.filename().native())),
                                   "a database whose creation failed");
}

extern "C" void store_xact_callback(XactEvent event, void*) {
    switch (event) {
        case XACT_EVENT_PRE_COMMIT:
            if (g_ext_drop_level > 0) zeb::run_callback(&check_extension_gone, nullptr);
            return;
        case XACT_EVENT_COMMIT:
            if (g_ext_drop_level > 0 && g_trash_at_commit) zeb::run_callback(&trash_own_store, nullptr);
            break;
        case XACT_EVENT_PREPARE:
            // A prepared DROP EXTENSION keeps its store: whether it commits
            // is decided in another session.
            break;
        case XACT_EVENT_ABORT:
            if (g_copy.active) {
                remove_staging(g_copy.staging);
                if (g_copy.placed) zeb::run_callback(&finish_copy_abort, nullptr);
            }
            break;
        default: return;
    }
    g_copy = PendingCopy{};
    g_ext_drop_level = 0;
    g_trash_at_commit = false;
    g_dropping_db = InvalidOid;
}

extern "C" void store_subxact_callback(SubXactEvent event, SubTransactionId, SubTransactionId, void*) {
    if (g_ext_drop_level == 0) return;
    const int level = GetCurrentTransactionNestLevel();
    if (event == SUBXACT_EVENT_ABORT_SUB && g_ext_drop_level >= level) g_ext_drop_level = 0;
    if (event == SUBXACT_EVENT_COMMIT_SUB && g_ext_drop_level == level) g_ext_drop_level = level - 1;
}

ProcessUtility_hook_type g_prev_utility = nullptr;
object_access_hook_type g_prev_object_access = nullptr;

extern "C" void vombra_process_utility(PlannedStmt* pstmt, const char* query, bool read_only_tree,
                                       ProcessUtilityContext context, ParamListInfo params, QueryEnvironment* env,
                                       DestReceiver* dest, QueryCompletion* qc) {
    Node* stmt = pstmt->utilityStmt;
    const bool create = IsA(stmt, CreatedbStmt), drop = IsA(stmt, DropdbStmt);
    if (create) zeb::run_callback(&before_createdb, stmt);
    if (drop) zeb::run_callback(&before_dropdb, stmt);
    if (g_prev_utility != nullptr)
        g_prev_utility(pstmt, query, read_only_tree, context, params, env, dest, qc);
    else
        standard_ProcessUtility(pstmt, query, read_only_tree, context, params, env, dest, qc);
    if (create) zeb::run_callback(&after_createdb, stmt);
    if (drop) zeb::run_callback(&after_dropdb, stmt);
}

extern "C" void vombra_object_access(ObjectAccessType access, Oid class_id, Oid object_id, int sub_id, void* arg) {
    if (g_prev_object_access != nullptr) g_prev_object_access(access, class_id, object_id, sub_id, arg);
    if (access == OAT_DROP && class_id == ExtensionRelationId && sub_id == 0)
        zeb::run_callback(&on_extension_drop, &object_id);
}

// The origin list of this database's store, read again when its file changes.
struct OriginCache {
    bool loaded = false;
    std::uint32_t dbid = 0;
    ino_t ino = 0;
    struct timespec mtime{};
    std::vector<std::uint32_t> list;
};
OriginCache g_origin;

}  // namespace

std::vector<std::uint32_t> binding_databases() {
    const std::uint32_t self = current_database_id();
    std::vector<std::uint32_t> out{self};
    if (!params_filled()) return out;
    const fs::path dir = store_of(self);
    struct stat st;
    if (::stat((dir / kOriginFileName).c_str(), &st) != 0) return out;
    if (!g_origin.loaded || g_origin.dbid != self || g_origin.ino != st.st_ino ||
        g_origin.mtime.tv_sec != st.st_mtim.tv_sec || g_origin.mtime.tv_nsec != st.st_mtim.tv_nsec) {
        auto list = read_origin_file(dir);
        if (!list.ok()) return out;  // decryption then fails as for any value it cannot bind
        g_origin = OriginCache{true, self, st.st_ino, st.st_mtim, std::move(list).value()};
    }
    for (auto id : g_origin.list)
        if (id != self) out.push_back(id);
    return out;
}

void install_store_hooks() {
    g_prev_utility = ProcessUtility_hook;
    ProcessUtility_hook = vombra_process_utility;
    g_prev_object_access = object_access_hook;
    object_access_hook = vombra_object_access;
    zeb::pg_guard([] {
        RegisterXactCallback(store_xact_callback, nullptr);
        RegisterSubXactCallback(store_subxact_callback, nullptr);
    });
}

}  // namespace vombra

namespace {

void require_superuser(const char* fn) {
    if (zeb::pg_guard([] { return superuser(); })) return;
    throw zeb::ReportedError("vombra::store_copy", __LINE__, std::string(fn) + ": permission denied")
        .with_sqlstate(ERRCODE_INSUFFICIENT_PRIVILEGE)
        .with_detail("Only a superuser may change the vombra file store as a whole.");
}

}  // namespace

// Completes the copy of a template's store into the current database, for
// a database created while the library was not loaded. Files already
// present stay; the count of files added is returned.
ZEB_PG_FUNCTION(vombra_copy_store, "vombra::store_copy", "vombra_copy_store: ") {
    require_superuser("vombra_copy_store");
    if (!vombra::params_filled()) vombra::fill_vombra_params();
    auto name = zeb::get_converted<zeb::TextArgumentDatumConverter>(fc, 0);
    if (!name.ok()) zeb::raise_error("vombra::store_copy", __LINE__, "vombra_copy_store: ", name.error(), false);
    if (!name.value()) return fc.return_null();
    const std::string tmpl(name.value()->str);
    const Oid src = zeb::pg_guard([&] { return get_database_oid(tmpl.c_str(), true); });
    if (src == InvalidOid)
        throw zeb::ReportedError("vombra::store_copy", __LINE__,
                                 "vombra_copy_store: database \"" + tmpl + "\" does not exist")
            .with_sqlstate(ERRCODE_UNDEFINED_DATABASE)
            .with_hint("Name the template database that this database was created from.");
    if (src == MyDatabaseId)
        throw zeb::ReportedError("vombra::store_copy", __LINE__,
                                 "vombra_copy_store: a database cannot be copied into itself")
            .with_sqlstate(ERRCODE_INVALID_PARAMETER_VALUE);
    const vombra::fs::path from = vombra::build_dir_path_dbroot(vombra::storage_root(), static_cast<std::uint32_t>(src));
    const vombra::fs::path to = vombra::build_dir_path_dbroot(vombra::storage_root());
    struct stat st;
    if (::lstat(from.c_str(), &st) != 0) return Int64GetDatum(0);
    const std::string what = "vombra_copy_store: cannot copy the store of database \"" + tmpl + "\"";
    const vombra::CopyStats s = vombra::copy_twice(from, to, what);
    vombra::record_origin(to, static_cast<std::uint32_t>(src), from, what);
    auto synced = vombra::sync_tree(to);
    if (!synced.ok()) vombra::raise_copy_failure(what, synced.error(), from, to);
    zeb::report(zeb::kNotice, "vombra::store_copy", __LINE__, "vombra_copy_store: " + vombra::copy_summary(s));
    return Int64GetDatum(static_cast<int64>(s.linked + s.copied));
}
