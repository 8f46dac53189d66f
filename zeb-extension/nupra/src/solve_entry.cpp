// The SQL functions of the solving driver (component nupra): nupra_solve,
// nupra_solve_mt, nupra_solve_view and nupra_solve_view_mt.
//
// The view functions return one row per call. Their state (a SolveView)
// lives on the process heap from the first call to the last and is released
// however the query ends:
//   - at the end of rows or at an error of a row, by the call itself;
//   - when the query stops asking early (LIMIT, a rescan), by a shutdown
//     callback of the expression context, which also closes the cursor;
//   - when the query fails elsewhere or is cancelled, by a reset callback of
//     the multi-call memory context, which the abort deletes; the cursor is
//     then dropped by the abort itself, so no server call is made there.
#include "zebx/bindings/pg.hpp"

extern "C" {
#include "nodes/execnodes.h"
}

#include <exception>

#include "nupra/plpgsql_interface.hpp"
#include "nupra/solve.hpp"
#include "zebx/bindings/entry.hpp"
#include "zebx/bindings/guard.hpp"
#include "zebx/bindings/memory.hpp"
#include "zebx/pure/panic.hpp"

namespace nupra {
namespace {

constexpr std::string_view kViewName = "nupra_solve_view";

zeb::RawDatum solve_call(const zeb::ZebFunctionCallInfo& fc, bool parallel, std::string_view sql_name) {
    auto r = solve(fc, parallel);
    if (!r) ok_or_report(sql_name, r.error());
    return r.value();
}

// The state of one view query, owned through its multi-call memory context.
struct ViewState {
    SolveView* view = nullptr;
    ExprContext* econtext = nullptr;
};

// Destroys the view (closing its cursor when `close_cursor`); never throws.
// Returns the server error met while closing, to be raised by the caller.
ErrorData* release(ViewState* state, bool close_cursor) noexcept {
    SolveView* view = std::exchange(state->view, nullptr);
    if (view == nullptr) return nullptr;
    ErrorData* failed = nullptr;
    if (close_cursor) {
        try {
            view->close();
        } catch (const zeb::ServerError& e) {
            failed = e.data();
        } catch (...) {
            // The transaction's clean-up drops the cursor.
        }
    }
    delete view;
    return failed;
}

// The multi-call memory context is going away: at the end of the query,
// after an early stop, or because the transaction aborts.
void on_memory_reset(void* arg) { release(static_cast<ViewState*>(arg), false); }

// The query stopped asking for rows before their end.
void on_shutdown(Datum arg) {
    if (ErrorData* failed = release(reinterpret_cast<ViewState*>(DatumGetPointer(arg)), true))
        ReThrowError(failed);
}

ReturnSetInfo* value_per_call_result(FunctionCallInfo fcinfo) {
    auto* rsinfo = reinterpret_cast<ReturnSetInfo*>(fcinfo->resultinfo);
    if (rsinfo == nullptr || !IsA(rsinfo, ReturnSetInfo) || (rsinfo->allowedModes & SFRM_ValuePerCall) == 0 ||
        rsinfo->econtext == nullptr)
        zeb::panic("set-valued function called in context that cannot accept a set");
    return rsinfo;
}

// First call: the view, and the callbacks that release it.
void start_view(const zeb::ZebFunctionCallInfo& fc, bool parallel, ReturnSetInfo* rsinfo) {
    FunctionCallInfo fcinfo = fc.raw();
    FuncCallContext* call = zeb::pg_guard([&] { return init_MultiFuncCall(fcinfo); });
    if (call == nullptr) zeb::panic("init_MultiFuncCall returned no call context");
    auto view = solve_view(fc, parallel);
    if (!view) ok_or_report(kViewName, view.error());

    MemoryContext query_memory = call->multi_call_memory_ctx;
    auto* state = static_cast<ViewState*>(zeb::MemoryContextAllocator::with_context(query_memory).allocate(
        sizeof(ViewState), true));
    auto* reset = static_cast<MemoryContextCallback*>(
        zeb::MemoryContextAllocator::with_context(query_memory).allocate(sizeof(MemoryContextCallback), true));
    reset->func = on_memory_reset;
    reset->arg = state;
    zeb::pg_guard([&] { MemoryContextRegisterResetCallback(query_memory, reset); });
    state->view = view.value().release();
    state->econtext = rsinfo->econtext;
    zeb::pg_guard([&] { RegisterExprContextCallback(rsinfo->econtext, on_shutdown, PointerGetDatum(state)); });
    call->user_fctx = state;
}

// The end of rows or an error: nothing is left of the view.
void end_view(FunctionCallInfo fcinfo, FuncCallContext* call, ViewState* state, ReturnSetInfo* rsinfo) {
    zeb::pg_guard([&] { UnregisterExprContextCallback(state->econtext, on_shutdown, PointerGetDatum(state)); });
    if (ErrorData* failed = release(state, true)) throw zeb::ServerError(failed);
    zeb::pg_guard([&] { end_MultiFuncCall(fcinfo, call); });
    rsinfo->isDone = ExprEndResult;
}

zeb::RawDatum view_call(const zeb::ZebFunctionCallInfo& fc, bool parallel) {
    const auto caller = zeb::MemoryContextAllocator::current();
    FunctionCallInfo fcinfo = fc.raw();
    ReturnSetInfo* rsinfo = value_per_call_result(fcinfo);
    if (fcinfo->flinfo->fn_extra == nullptr) start_view(fc, parallel, rsinfo);
    FuncCallContext* call = zeb::pg_guard([&] { return per_MultiFuncCall(fcinfo); });
    if (call == nullptr || call->user_fctx == nullptr) zeb::panic("The view's call context is lost");
    auto* state = static_cast<ViewState*>(call->user_fctx);
    if (state->view == nullptr) zeb::panic("The view's state is gone");

    // An exception (a server error of the relation query, a cancel, an
    // internal fault) aborts the query: the abort releases the view.
    auto next = state->view->next();
    std::optional<SolveError> failed;
    if (next && next.value()) {
        auto datum = solution_datum(caller, *next.value());
        if (datum) {
            call->call_cntr++;
            rsinfo->isDone = ExprMultipleResult;
            return datum.value();
        }
        failed = std::move(datum).error();
    } else if (!next) {
        failed = std::move(next).error();
    }
    end_view(fcinfo, call, state, rsinfo);
    if (failed) ok_or_report(kViewName, *failed);
    fcinfo->isnull = true;
    return 0;
}

}  // namespace
}  // namespace nupra

ZEB_PG_FUNCTION(nupra_solve, "nupra", "nupra_solve: ") { return nupra::solve_call(fc, false, "nupra_solve"); }

ZEB_PG_FUNCTION(nupra_solve_mt, "nupra", "nupra_solve_mt: ") { return nupra::solve_call(fc, true, "nupra_solve_mt"); }

ZEB_PG_FUNCTION(nupra_solve_view, "nupra", "nupra_solve_view: ") { return nupra::view_call(fc, false); }

ZEB_PG_FUNCTION(nupra_solve_view_mt, "nupra", "nupra_solve_view: ") { return nupra::view_call(fc, true); }
