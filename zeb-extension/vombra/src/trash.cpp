// Emptying the trash from SQL (vombra_empty_trash) and by the vacuum worker
// (vombra.trash_retention): the trash of the current database and the
// root's trash, which holds the stores of dropped databases and extensions.
// Before a file of the database's trash is removed, the references of the
// database are collected as a vacuum pass collects them, and the files they
// still name go back into the store (src/trash_restore.cpp).
#include "zebx/bindings/pg.hpp"

extern "C" {
#include "access/htup_details.h"
#include "access/xact.h"
#include "funcapi.h"
#include "utils/guc.h"
#include "utils/timestamp.h"
}

#include <ctime>
#include <string>

#include "vombra/server.hpp"
#include "vombra/store_copy.hpp"
#include "vombra/trash.hpp"
#include "vombra/trash_look.hpp"
#include "zebx/bindings/entry.hpp"
#include "zebx/bindings/guard.hpp"
#include "zebx/bindings/memory.hpp"
#include "zebx/bindings/report.hpp"

namespace vombra {

namespace {

constexpr const char* kComponent = "vombra::trash";

// Seconds a file stays in the trash before the worker removes it; -1: the
// worker never removes anything.
int g_trash_retention = -1;

void interrupt_check() { zeb::check_for_interrupts(); }

}  // namespace

void define_trash_settings(int) {
    DefineCustomIntVariable("vombra.trash_retention",
                            "Time a file stays in the vombra trash before the vacuum worker removes it.",
                            "-1 (the default): the worker never empties the trash; vombra_empty_trash still does.",
                            &g_trash_retention, -1, -1, INT_MAX, PGC_SIGHUP,
                            GUC_UNIT_S | GUC_NOT_IN_SAMPLE, nullptr, nullptr, nullptr);
}

namespace {

// The last moment at which a file removed now may have entered the trash.
std::time_t cutoff_for(std::int64_t seconds) {
    const std::time_t now = std::time(nullptr);
    return seconds >= now ? 0 : now - static_cast<std::time_t>(seconds);
}

// Removes the files that entered the root's trash, and (with `own`) the
// database's trash, at or before `cutoff`.
zeb::Result<TrashSweep, VombraFilesystemError> sweep_trash(std::time_t cutoff, bool own) {
    const fs::path root = storage_root();
    TrashSweep total;
    if (own) total = ZEB_TRY(empty_trash_dir(build_dir_path_dbroot(root) / kTrashDirName, cutoff, false, interrupt_check));
    const TrashSweep dropped = ZEB_TRY(empty_trash_dir(root / kRootTrashName, cutoff, true, interrupt_check));
    total.files += dropped.files;
    total.bytes += dropped.bytes;
    total.in_use += dropped.in_use;
    return total;
}

std::string restored_text(const char* who, std::uint64_t n) {
    return std::string(who) + ": " + std::to_string(n) +
           " file(s) of the trash still referenced; moved back into the store instead of removed";
}

}  // namespace

void worker_empty_trash() {
    if (g_trash_retention < 0) return;
    const std::time_t cutoff = cutoff_for(g_trash_retention);
    auto check = restore_referenced_trash(false, cutoff);
    if (!check.ok()) {
        zeb::report(zeb::kWarning, kComponent, __LINE__,
                    "vombra vacuum: the database's trash is not emptied: " + check.error().message());
    } else if (check->busy) {
        zeb::report(zeb::kLog, kComponent, __LINE__,
                    "vombra vacuum: another vacuum pass of this database is running; its trash is not emptied");
    } else if (check->blocked) {
        zeb::report(zeb::kWarning, kComponent, __LINE__,
                    "vombra vacuum: " + *check->blocked + "; the database's trash is not emptied");
    } else if (check->restored > 0) {
        zeb::report(zeb::kLog, kComponent, __LINE__, restored_text("vombra vacuum", check->restored));
    }
    const bool own = check.ok() && !check->busy && !check->blocked;
    auto r = sweep_trash(cutoff, own);
    if (!r.ok()) {
        zeb::report(zeb::kWarning, kComponent, __LINE__, "vombra vacuum: the trash cannot be emptied: " + r.error().message());
        return;
    }
    if (r->files > 0)
        zeb::report(zeb::kLog, kComponent, __LINE__,
                    "vombra vacuum: removed " + std::to_string(r->files) + " file(s), " + std::to_string(r->bytes) +
                        " bytes, from the trash (older than " + std::to_string(g_trash_retention) + " s)");
}

}  // namespace vombra

namespace {

std::int64_t interval_seconds(const Interval* iv) {
    // As the server's epoch of an interval counts: a month is 30 days.
    const long double secs = static_cast<long double>(iv->time) / USECS_PER_SEC +
                             static_cast<long double>(iv->day) * SECS_PER_DAY +
                             static_cast<long double>(iv->month) * DAYS_PER_MONTH * SECS_PER_DAY;
    if (secs < 0)
        throw zeb::ReportedError("vombra::trash", __LINE__, "vombra_empty_trash: older_than must not be negative")
            .with_sqlstate(ERRCODE_INVALID_PARAMETER_VALUE)
            .with_hint("Give the age from which files are removed, such as interval '30 days'; '0' removes every file.");
    return secs > static_cast<long double>(INT64_MAX / 2) ? INT64_MAX / 2 : static_cast<std::int64_t>(secs);
}

}  // namespace

// Removes the files that have been in the trash for at least `older_than`:
// one row of the files and bytes removed.
ZEB_PG_FUNCTION(vombra_empty_trash, "vombra::trash", "vombra_empty_trash: ") {
    if (!zeb::pg_guard([] { return superuser(); }))
        throw zeb::ReportedError("vombra::trash", __LINE__, "vombra_empty_trash: permission denied")
            .with_sqlstate(ERRCODE_INSUFFICIENT_PRIVILEGE)
            .with_detail("Only a superuser may remove files from the vombra trash.");
    if (!vombra::params_filled()) vombra::fill_vombra_params();
    auto arg = fc.get_n_arg(0);
    if (!arg.ok()) zeb::raise_error("vombra::trash", __LINE__, "vombra_empty_trash argument parsing: ", arg.error(), false);
    if (!arg.value()) return fc.return_null();
    const std::int64_t secs = interval_seconds(DatumGetIntervalP(static_cast<Datum>(*arg.value())));
    // The second look at the references must see what the transactions it
    // waited for committed, as a vacuum pass's must.
    if (IsolationUsesXactSnapshot())
        throw zeb::ReportedError("vombra::trash", __LINE__,
                                 "vombra_empty_trash: emptying the trash needs a READ COMMITTED transaction")
            .with_sqlstate(ERRCODE_INVALID_TRANSACTION_STATE);
    const std::time_t cutoff = vombra::cutoff_for(secs);
    auto check = vombra::restore_referenced_trash(true, cutoff);
    if (!check.ok()) zeb::raise_error("vombra::trash", __LINE__, "vombra_empty_trash: ", check.error(), false);
    if (check->busy)
        zeb::report(zeb::kNotice, "vombra::trash", __LINE__,
                    "vombra_empty_trash: another vacuum pass of this database is running; this database's trash is "
                    "not emptied");
    else if (check->blocked)
        zeb::report(zeb::kWarning, "vombra::trash", __LINE__,
                    "vombra_empty_trash: " + *check->blocked + "; this database's trash is not emptied");
    else if (check->restored > 0)
        zeb::report(zeb::kNotice, "vombra::trash", __LINE__, vombra::restored_text("vombra_empty_trash", check->restored));
    auto r = vombra::sweep_trash(cutoff, !check->busy && !check->blocked);
    if (!r.ok()) zeb::raise_error("vombra::trash", __LINE__, "vombra_empty_trash: ", r.error(), false);
    if (r->in_use > 0)
        zeb::report(zeb::kNotice, "vombra::trash", __LINE__,
                    "vombra_empty_trash: " + std::to_string(r->in_use) + " file(s) kept: being read from the trash");
    const std::int64_t files = static_cast<std::int64_t>(r->files), bytes = static_cast<std::int64_t>(r->bytes);
    FunctionCallInfo raw = fc.raw();
    zeb::MemoryContextScope in(zeb::caller_context());
    return zeb::pg_guard([&] {
        TupleDesc desc;
        if (get_call_result_type(raw, nullptr, &desc) != TYPEFUNC_COMPOSITE) elog(ERROR, "return type must be a row type");
        desc = BlessTupleDesc(desc);
        Datum values[2] = {Int64GetDatum(files), Int64GetDatum(bytes)};
        bool nulls[2] = {false, false};
        return HeapTupleGetDatum(heap_form_tuple(desc, values, nulls));
    });
}
