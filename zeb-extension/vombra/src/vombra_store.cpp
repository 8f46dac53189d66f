// The layout of the current database's store, and its upgrade in place
// from the nested layout to the compact one.
#include "zebx/bindings/pg.hpp"

#include <string>

#include "vombra/server.hpp"
#include "zebx/bindings/entry.hpp"
#include "zebx/bindings/guard.hpp"
#include "zebx/bindings/memory.hpp"
#include "zebx/bindings/report.hpp"

namespace {

constexpr const char* kComponent = "vombra::filesystem";

void ensure_params() {
    if (!vombra::params_filled()) vombra::fill_vombra_params();
}

}  // namespace

ZEB_PG_FUNCTION(vombra_store_layout, "vombra::filesystem", "vombra_store_layout: ") {
    ensure_params();
    auto layout = vombra::current_store_layout();
    if (!layout.ok()) zeb::raise_error(kComponent, __LINE__, "vombra_store_layout: ", layout.error(), false);
    auto v = zeb::varlena4b_from_slice_pallocated_raw(zeb::caller_context(), layout->describe());
    if (!v.ok()) zeb::raise_error(kComponent, __LINE__, "vombra_store_layout: ", v.error(), false);
    return PointerGetDatum(v.value());
}

// Superusers only (the SQL script revokes it from PUBLIC, and it checks):
// it changes where every session of the database writes.
ZEB_PG_FUNCTION(vombra_upgrade_layout, "vombra::filesystem", "vombra_upgrade_layout: ") {
    ensure_params();
    if (!zeb::pg_guard([] { return superuser(); }))
        throw zeb::ReportedError(kComponent, __LINE__, "vombra_upgrade_layout: must be superuser")
            .with_sqlstate(ERRCODE_INSUFFICIENT_PRIVILEGE);
    auto r = vombra::upgrade_store_layout(vombra::storage_root(), vombra::current_database_id());
    if (!r.ok()) zeb::raise_error(kComponent, __LINE__, "vombra_upgrade_layout: ", r.error(), false);
    if (*r)
        zeb::report(zeb::kLog, kComponent, __LINE__,
                    "vombra_upgrade_layout: the store of database " + std::to_string(vombra::current_database_id()) +
                        " now takes new values in the compact layout; its older values stay where they are");
    return BoolGetDatum(*r);
}
