// The SQL functions of the solving driver (component nupra): nupra_solve,
// nupra_solve_mt, nupra_solve_view and nupra_solve_view_mt.
//
// The view functions return one row per call through the framework's
// set-returning helper, whose per-query state is the SolveView: made at the
// first call, released however the query ends.
#include "zebx/bindings/pg.hpp"

#include "nupra/plpgsql_interface.hpp"
#include "nupra/solve.hpp"
#include "zebx/bindings/entry.hpp"
#include "zebx/bindings/srf.hpp"

namespace nupra {
namespace {

zeb::RawDatum solve_call(const zeb::ZebFunctionCallInfo& fc, bool parallel, std::string_view sql_name) {
    auto r = solve(fc, parallel);
    if (!r) ok_or_report(sql_name, r.error());
    return r.value();
}

zeb::RawDatum view_call(const zeb::ZebFunctionCallInfo& fc, bool parallel) {
    return zeb::value_per_call(fc, [&](zeb::SetCall& call) -> std::unique_ptr<zeb::SetReturningState> {
        auto view = solve_view(fc, call, parallel);
        if (!view) ok_or_report(kSolveViewName, view.error());
        return std::move(view).value();
    });
}

}  // namespace
}  // namespace nupra

ZEB_PG_FUNCTION(nupra_solve, "nupra", "nupra_solve: ") { return nupra::solve_call(fc, false, "nupra_solve"); }

ZEB_PG_FUNCTION(nupra_solve_mt, "nupra", "nupra_solve_mt: ") { return nupra::solve_call(fc, true, "nupra_solve_mt"); }

ZEB_PG_FUNCTION(nupra_solve_view, "nupra", "nupra_solve_view: ") { return nupra::view_call(fc, false); }

ZEB_PG_FUNCTION(nupra_solve_view_mt, "nupra", "nupra_solve_view: ") { return nupra::view_call(fc, true); }
