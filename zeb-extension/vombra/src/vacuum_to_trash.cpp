// The vacuum pass's last step: the candidate files that no reference names
// move into the database's trash.
#include "zebx/bindings/pg.hpp"

#include <functional>

#include "vacuum_pass.hpp"
#include "zebx/pure/panic.hpp"

namespace vombra::vacuum_pass {

// Returns how many files went to the trash. Each candidate in fs_table_ with no match in db_table_
// goes to trash_uuid. A failure on one file is only a warning, so the loop goes on with the rest.
// Example: three candidates giving 1, 0 and an error end with total 1, one "gone already" line and
// one warning.
zeb::Result<std::uint64_t, VvacuumError> Pass::trash_unreferenced() {
    // NOT EXISTS, not NOT IN: a NULL among the references must not hide
    // every file.
    const std::string sql = "select f.fs_uuid from " + fs_table_ + " f where not exists (select from " + db_table_ +
                            " d where d.db_uuid = f.fs_uuid)";
    const char* ctx = "vombra vacuum error while get list uuid for vacuum";
    const auto set = ZEB_TRY(rows_of(sql, "sql_look_for_vacuum", "look for uuid to vacuum", ctx));
    const fs::path root = storage_root();
    const std::uint32_t dbid = current_database_id();
    std::function<void(const std::string&)> trace;
    // Without tracing the callback stays empty, so trash_uuid emits no per-file DEBUG3 lines.
    if (trace_on()) trace = [](const std::string& line) { zeb::report(zeb::kDebug3, kComponent, __LINE__, line); };
    std::uint64_t total = 0;
    for (std::uint64_t i = 0; i < set.rows(); ++i) {
        // A check on every candidate lets a cancel or termination end a long list.
        zeb::check_for_interrupts();
        debug1("vombra vacuum: " + std::to_string(i) + "-th iteration by vacuuming objects");
        const Uuid uuid = ZEB_TRY(uuid_at(set, i, ctx));
        auto moved = trash_uuid(root, dbid, uuid, trace);
        // Zero means the file was already missing; it adds nothing to the total.
        if (moved.ok() && *moved == 0) {
            debug1("vombra vacuum fs object with uuid '" + uuid_to_string(uuid) + "' is gone already");
        } else if (moved.ok()) {
            debug1("vombra vacuum fs object with uuid '" + uuid_to_string(uuid) + "' moved to trash");
            total += *moved;
        } else {
            warning("vombra vacuum error while move object to trash: " + moved.error().message());
        }
        debug1("vombra vacuum: vacuumed " + std::to_string(total) + " objects");
    }
    VOMBRA_TRACE(kComponent, "vombra vacuum: trashed " + std::to_string(total) + " objects");
    return total;
}

}  // namespace vombra::vacuum_pass
