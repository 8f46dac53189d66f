// The course of a vacuum pass: the window it examines, the first look at
// the references, the wait for the transactions that may still copy a
// value, the second look, and the window saved for the next pass; and the
// same looks over files of the trash.
#include "zebx/bindings/pg.hpp"

extern "C" {
#include "utils/snapmgr.h"
}

#include <ctime>

#include "vacuum_pass.hpp"
#include "vombra/vacuum_lock.hpp"
#include "zebx/bindings/services.hpp"
#include "zebx/pure/panic.hpp"
#include "zebx/pure/quote.hpp"

namespace vombra::vacuum_pass {

// A snapshot taken now: its xmin, and the transactions in progress in it.
Horizon take_horizon() {
    // Only the server call is guarded: copying the list allocates C++
    // memory, whose failure must not throw through the server's error
    // handling. The snapshot stays valid until the next one is taken.
    const Snapshot s = zeb::pg_guard([] { return GetLatestSnapshot(); });
    Horizon h;
    h.xmin = s->xmin;
    h.writers.assign(s->xip, s->xip + s->xcnt);
    return h;
}

std::uint64_t Pass::window_start() {
    const ControlRead r = read_control_file(db_dir_ / kControlFileName);
    if (r.content)
        VOMBRA_TRACE(kComponent, "vombra vacuum: content of control file: " + *r.content +
                                     ", size: " + std::to_string(r.bytes));
    if (r.warning) warning(*r.warning);
    return r.start;
}

PassResult Pass::run() {
    VOMBRA_TRACE(kComponent, "vombra vacuum pass started");
    name_tables();
    ZEB_TRY(connect());
    if (!lock_vacuum_pass(!sql_)) {
        busy_ = true;
        close_spi();
        return std::uint64_t{0};
    }
    ZEB_TRY(exec("select extname from pg_catalog.pg_extension where extname='vombra'",
                 "vombra vacuum error while check extension vombra installed"));
    commit_step();
    VOMBRA_TRACE(kComponent, "vombra vacuum: check vombra extension installed passed");

    db_dir_ = build_dir_path_dbroot(storage_root());
    // A database without values yet gets its store (in the compact layout);
    // a store whose layout cannot be read is not walked.
    auto store = open_store(storage_root(), current_database_id());
    if (!store.ok())
        return zeb::fail(VvacuumError::walk("vombra vacuum error reading the layout of " + zeb::quote_trace(db_dir_.native()),
                                            store.error().message(), store.error().sqlstate()));
    // A full pass examines every file of an ended transaction; it still
    // reads the control file, whose warnings it reports, and moves the
    // window on as a windowed pass does.
    const std::uint64_t saved_start = window_start();
    const std::uint64_t start = full_ ? 0 : saved_start;
    const std::uint64_t end = zeb::get_transaction_snapshot()->xmin;
    const std::uint64_t began = static_cast<std::uint64_t>(std::time(nullptr));

    ZEB_TRY(prepare_tables());
    commit_step();
    VOMBRA_TRACE(kComponent, "vombra vacuum: temporary tables created");

    auto blocked = ZEB_TRY(collect_references(false));
    // Every snapshot taken before the references were collected has an
    // xmin no newer than this one's, and every transaction that was writing
    // then and has not committed yet is in progress in it.
    const Horizon horizon = take_horizon();
    commit_step();
    std::uint64_t total = 0;
    if (!blocked) blocked = ZEB_TRY(examine_files(start, end, horizon, total));
    if (blocked)
        warning("vombra vacuum: " + *blocked + "; no file is moved in this pass and the window stays at " +
                std::to_string(saved_start));
    close_spi();
    if (!blocked) save_window(end, began);
    debug1("vombra vacuum pass finished. Vacuumed: " + std::to_string(total));
    return total;
}

// Saves where the next pass's window starts (`end`) and, after a full
// pass, when it began.
void Pass::save_window(std::uint64_t end, std::uint64_t began) {
    auto saved = save_next_txmin(db_dir_ / kControlFileName, end);
    if (!saved.ok()) zeb::raise_error(kComponent, __LINE__, "vvacuum saving tx number: ", saved.error(), false);
    // Only the worker's choice of its next full pass depends on this
    // file: a failure to write it is reported and changes nothing else.
    if (full_) {
        auto marked = save_next_txmin(db_dir_ / kFullPassFileName, began);
        if (!marked.ok()) warning("vombra vacuum: the time of the full pass cannot be saved: " + marked.error().message());
    }
}

// Lists the files of the window, keeps those that no reference collected
// names, waits for the transactions that may still copy one of them, and
// moves those that a fresh look at the references still finds unnamed.
// Returns why nothing moved when the second look cannot read everything.
zeb::Result<std::optional<std::string>, VvacuumError> Pass::examine_files(std::uint64_t start, std::uint64_t end,
                                                                          const Horizon& horizon,
                                                                          std::uint64_t& total) {
    ZEB_TRY(fill_fs_uuid(start, end));
    ZEB_TRY(add_released_candidates());
    if (!ZEB_TRY(keep_candidates())) return std::optional<std::string>{};
    wait_for_older_snapshots(horizon.xmin);
    wait_for_writers(horizon.writers);
    // The worker's next transaction, or the caller's next statement (READ
    // COMMITTED), sees what those transactions committed.
    commit_step();
    auto blocked = ZEB_TRY(collect_references(true));
    if (!blocked) total = ZEB_TRY(trash_unreferenced());
    return blocked;
}


// Appends the candidates that a collected reference names.
zeb::Result<void, VvacuumError> Pass::referenced_candidates(std::vector<Uuid>& out) {
    const char* ctx = "vombra vacuum error while look for referenced files";
    const auto set = ZEB_TRY(exec("select f.fs_uuid::pg_catalog.text from " + fs_table_ +
                                      " f where exists (select from " + db_table_ + " d where d.db_uuid = f.fs_uuid)",
                                  ctx))
                         .into_dataset();
    for (std::uint64_t i = 0; i < set.rows(); ++i) {
        zeb::check_for_interrupts();
        out.push_back(ZEB_TRY(uuid_at(set, i, ctx)));
    }
    return {};
}

// As run(), over the given files: the first look, the wait for older
// snapshots and for the writers of that time, and the second look. Each
// look keeps the candidates it finds named; the second looks only at those
// the first did not find.
zeb::Result<TrashLook, VvacuumError> Pass::look(const CandidateList& list) {
    TrashLook result;
    name_tables();
    ZEB_TRY(connect());
    if (!lock_vacuum_pass(!sql_)) {
        busy_ = result.busy = true;
        close_spi();
        return result;
    }
    const std::vector<Uuid> candidates = ZEB_TRY(list());
    if (candidates.empty()) {
        close_spi();
        return result;
    }
    ZEB_TRY(prepare_tables());
    ZEB_TRY(fill_fs_from(candidates));
    commit_step();
    result.blocked = ZEB_TRY(collect_references(true));
    const Horizon horizon = take_horizon();
    commit_step();
    if (!result.blocked) {
        ZEB_TRY(referenced_candidates(result.referenced));
        if (ZEB_TRY(keep_candidates())) {
            wait_for_older_snapshots(horizon.xmin);
            wait_for_writers(horizon.writers);
            commit_step();
            result.blocked = ZEB_TRY(collect_references(true));
            if (!result.blocked) ZEB_TRY(referenced_candidates(result.referenced));
        }
    }
    close_spi();
    return result;
}

// Leaves in the file table only the files that no collected reference
// names, and empties the reference table for the second look. False when
// no file is left.
zeb::Result<bool, VvacuumError> Pass::keep_candidates() {
    const char* ctx = "vombra vacuum error while keep unreferenced files";
    ZEB_TRY(exec("delete from " + fs_table_ + " f where exists (select from " + db_table_ +
                     " d where d.db_uuid = f.fs_uuid)",
                 ctx));
    ZEB_TRY(exec("truncate table " + db_table_, ctx));
    const auto set = ZEB_TRY(exec("select from " + fs_table_ + " limit 1", ctx)).into_dataset();
    VOMBRA_TRACE(kComponent, std::string("vombra vacuum: unreferenced files left: ") + (set.rows() ? "yes" : "no"));
    return set.rows() > 0;
}

}  // namespace vombra::vacuum_pass

namespace vombra {

zeb::Result<TrashLook, VvacuumError> look_for_references(bool from_sql, const CandidateList& list) {
    vacuum_pass::Pass pass(from_sql, false);
    return pass.look(list);
}

}  // namespace vombra
