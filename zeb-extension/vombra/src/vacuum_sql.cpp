// The SQL functions of the vacuum: vvacuum, a pass from SQL, and
// vombra_untrash, the way back from the trash.
#include "zebx/bindings/pg.hpp"

extern "C" {
#include "access/xact.h"
#include "miscadmin.h"
}

#include "vacuum_pass.hpp"
#include "zebx/bindings/entry.hpp"
#include "zebx/pure/panic.hpp"

namespace vombra {

namespace {

using vacuum_pass::kComponent;
using vacuum_pass::Pass;

// A pass from SQL: a pass that fails is the caller's error (a server error
// has aborted the caller's transaction already).
std::uint64_t vvacuum_from_sql(bool full, bool& busy) {
    Pass pass(true, full);
    auto r = pass.run();
    busy = pass.busy();
    if (!r.ok()) zeb::raise_error(kComponent, __LINE__, "vvacuum: the vacuum pass failed: ", r.error(), false);
    return *r;
}

}  // namespace

}  // namespace vombra

ZEB_PG_FUNCTION(vvacuum, "vombra::vombra_vacuum", "vvacuum: ") {
    // The pass reads every table and moves files of the whole database: a
    // caller who sees fewer rows (privileges, row security) would see fewer
    // references.
    if (!superuser())
        throw zeb::ReportedError("vombra::vombra_vacuum", __LINE__,
                                 "vvacuum: permission denied: only a superuser may run a vacuum pass")
            .with_sqlstate(ERRCODE_INSUFFICIENT_PRIVILEGE);
    // Under a transaction snapshot a table rewritten since the snapshot
    // (ALTER TABLE, TRUNCATE and refill) looks empty: its files would be
    // taken for unreferenced.
    if (IsolationUsesXactSnapshot())
        throw zeb::ReportedError("vombra::vombra_vacuum", __LINE__,
                                 "vvacuum: a vacuum pass needs a READ COMMITTED transaction")
            .with_sqlstate(ERRCODE_INVALID_TRANSACTION_STATE);
    if (!vombra::params_filled()) vombra::fill_vombra_params();
    // vvacuum(full boolean): the same pass over every file of the database.
    bool full = false;
    if (fc.raw()->nargs > 0) {
        auto arg = fc.get_n_arg(0);
        if (!arg.ok()) zeb::raise_error("vombra::vombra_vacuum", __LINE__, "vvacuum: ", arg.error(), false);
        full = arg.value() && DatumGetBool(static_cast<Datum>(*arg.value()));
    }
    bool busy = false;
    const std::uint64_t n = vombra::vvacuum_from_sql(full, busy);
    if (busy)
        zeb::report(zeb::kNotice, "vombra::vombra_vacuum", __LINE__,
                    "vvacuum: another vacuum pass of this database is running; this call moves nothing");
    VOMBRA_TRACE("vombra::vombra_vacuum", "vombra vvacuum returns: " + std::to_string(n));
    return Int64GetDatum(static_cast<int64>(n));
}

// Puts a value's file back from the trash: the administrator's way back
// from a mistaken move. True when a file was moved back.
ZEB_PG_FUNCTION(vombra_untrash, "vombra::vombra_vacuum", "vombra_untrash: ") {
    if (!vombra::params_filled()) vombra::fill_vombra_params();
    auto arg = fc.get_n_arg(0);
    if (!arg.ok()) zeb::raise_error("vombra::vombra_vacuum", __LINE__, "vombra_untrash: ", arg.error(), false);
    if (!arg.value()) return fc.return_null();
    const void* p = DatumGetPointer(static_cast<Datum>(*arg.value()));
    if (p == nullptr) zeb::panic("vombra datum address is null");
    const vombra::Vombra rec = vombra::vombra_from_bytes(p);
    auto r = vombra::untrash_file(vombra::storage_root(), vombra::current_database_id(), rec.uuid, rec.tx_min);
    if (!r.ok()) zeb::raise_error("vombra::vombra_vacuum", __LINE__, "vombra_untrash: ", r.error(), false);
    if (*r)
        zeb::report(zeb::kLog, "vombra::vombra_vacuum", __LINE__,
                    "vombra_untrash: value " + vombra::uuid_to_string(rec.uuid) + " moved back from the trash");
    return BoolGetDatum(*r);
}
