// Files of the trash that a reference names go back into the store: those
// that emptying the trash finds referenced, and the file of a value received
// in binary form (see vombra/trash_look.hpp).
#include "zebx/bindings/pg.hpp"

#include <sys/stat.h>

#include <string>
#include <unordered_set>
#include <vector>

#include "vombra/server.hpp"
#include "vombra/trash_look.hpp"
#include "vombra/trash_restore.hpp"
#include "zebx/bindings/guard.hpp"
#include "zebx/bindings/report.hpp"
#include "zebx/pure/quote.hpp"

namespace vombra {

namespace {
constexpr const char* kComponent = "vombra::trash";
}  // namespace

zeb::Result<TrashCheck, VvacuumError> restore_referenced_trash(bool from_sql, std::time_t cutoff) {
    const fs::path root = storage_root();
    const std::uint32_t dbid = current_database_id();
    const fs::path trash = build_dir_path_dbroot(root, dbid) / kTrashDirName;
    // Listed under the pass lock, which keeps passes from adding to the
    // trash until it is emptied: every file the emptying may remove is on
    // the list.
    std::vector<TrashedValue> listed;
    const CandidateList list = [&]() -> zeb::Result<std::vector<Uuid>, VvacuumError> {
        auto found = trashed_values(trash, cutoff, [] { zeb::check_for_interrupts(); });
        if (!found.ok())
            return zeb::fail(VvacuumError::walk(
                "vombra vacuum error read entry from root: " + zeb::quote_trace(trash.native()), found.error().message(),
                found.error().sqlstate()));
        listed = std::move(found).value();
        std::vector<Uuid> ids;
        ids.reserve(listed.size());
        for (const TrashedValue& t : listed) ids.push_back(t.uuid);
        return ids;
    };
    TrashCheck check;
    const TrashLook look = ZEB_TRY(look_for_references(from_sql, list));
    check.busy = look.busy;
    check.blocked = look.blocked;
    if (look.busy || look.blocked || look.referenced.empty()) return check;
    const std::unordered_set<std::string> named = [&] {
        std::unordered_set<std::string> s;
        for (const Uuid& u : look.referenced) s.insert(uuid_to_string(u));
        return s;
    }();
    for (const TrashedValue& t : listed) {
        zeb::check_for_interrupts();
        if (named.count(uuid_to_string(t.uuid)) == 0) continue;
        auto r = restore_value_file(root, dbid, t.uuid, t.tx_min);
        if (!r.ok())
            return zeb::fail(VvacuumError::walk("vombra vacuum error while moving a referenced file back from the trash",
                                                r.error().message()));
        if (*r == Restored::InStore) ++check.restored;
        zeb::report(zeb::kDebug1, kComponent, __LINE__,
                    "vombra: value " + uuid_to_string(t.uuid) +
                        " is still referenced; its file was moved back from the trash into the store");
    }
    return check;
}

zeb::Result<bool, VombraFilesystemError> bring_back_received(const Vombra& v) {
    const ValuePaths paths = value_paths(v);
    struct stat st;
    if (::lstat(paths.file.c_str(), &st) == 0) return true;
    const Restored r = ZEB_TRY(restore_value_file(storage_root(), current_database_id(), v.uuid, v.tx_min));
    if (r == Restored::InStore)
        zeb::report(zeb::kDebug1, kComponent, __LINE__,
                    "vombra_recv: value " + uuid_to_string(v.uuid) + " received; its file was moved back from the trash");
    return r == Restored::InStore;
}

}  // namespace vombra
