#include "zebx/bindings/pg.hpp"

extern "C" {
#include "nodes/execnodes.h"
#include "nodes/parsenodes.h"
#include "tcop/pquery.h"
#include "utils/portal.h"
}

#include "zebx/bindings/entry.hpp"
#include "zebx/bindings/guard.hpp"
#include "zebx/bindings/memory.hpp"
#include "zebx/bindings/report.hpp"
#include "zebx/bindings/srf.hpp"

namespace zeb {
namespace {

constexpr const char* kComponent = "zebx::bindings::srf";

// What the server keeps for one query, in its multi-call memory context. The
// state itself is on the process heap; `state` is null once it is released.
struct QuerySlot {
    SetReturningState* state;
    ExprContext* econtext;
    MemoryContextCallback on_reset;
};

void release(QuerySlot* slot) noexcept { delete std::exchange(slot->state, nullptr); }

// The multi-call memory context goes away: after the end, after an early
// stop, or because the transaction aborts. No server call here.
void on_memory_reset(void* arg) { release(static_cast<QuerySlot*>(arg)); }

// The query stopped asking for values before their end (the transaction is
// alive): close the state's server resources, then release it.
void close_early(void* arg) {
    auto* slot = static_cast<QuerySlot*>(arg);
    if (slot->state == nullptr) return;
    std::unique_ptr<SetReturningState> state(std::exchange(slot->state, nullptr));
    state->close();
}

void on_shutdown(Datum arg) { run_callback(&close_early, DatumGetPointer(arg)); }

// Whether the portal being run is a cursor WITH HOLD (PersistHoldablePortal
// runs it at the commit as the active portal too).
bool read_through_held_cursor() noexcept {
    return ActivePortal != nullptr && (ActivePortal->cursorOptions & CURSOR_OPT_HOLD) != 0;
}

ReturnSetInfo* value_per_call_result(FunctionCallInfo fcinfo) {
    auto* rsinfo = reinterpret_cast<ReturnSetInfo*>(fcinfo->resultinfo);
    if (rsinfo == nullptr || !IsA(rsinfo, ReturnSetInfo) || (rsinfo->allowedModes & SFRM_ValuePerCall) == 0 ||
        rsinfo->econtext == nullptr)
        throw ReportedError(kComponent, __LINE__, "set-valued function called in context that cannot accept a set")
            .with_sqlstate(ERRCODE_FEATURE_NOT_SUPPORTED);
    return rsinfo;
}

// First call of a query: the server's multi-call context, the reset
// callback (before the state exists), the state, then the shutdown callback.
void start_query(FunctionCallInfo fcinfo, ReturnSetInfo* rsinfo, detail::MakeStateFn make_state, void* make) {
    FuncCallContext* call = pg_guard([&] { return init_MultiFuncCall(fcinfo); });
    MemoryContext query_memory = call->multi_call_memory_ctx;
    auto* slot = static_cast<QuerySlot*>(palloc_in(query_memory, sizeof(QuerySlot), true));
    slot->on_reset.func = on_memory_reset;
    slot->on_reset.arg = slot;
    pg_guard([&] { MemoryContextRegisterResetCallback(query_memory, &slot->on_reset); });
    SetCall first(query_memory, 0, read_through_held_cursor());
    std::unique_ptr<SetReturningState> state = make_state(make, first);
    if (!state) panic("a set-returning function made no state");
    ExprContext* econtext = rsinfo->econtext;
    pg_guard([&] { RegisterExprContextCallback(econtext, on_shutdown, PointerGetDatum(slot)); });
    slot->econtext = econtext;
    slot->state = state.release();
    call->user_fctx = slot;
}

// The end of the values: nothing is left of the query.
void end_query(FunctionCallInfo fcinfo, FuncCallContext* call, QuerySlot* slot, ReturnSetInfo* rsinfo) {
    ExprContext* econtext = slot->econtext;
    pg_guard([&] { UnregisterExprContextCallback(econtext, on_shutdown, PointerGetDatum(slot)); });
    std::unique_ptr<SetReturningState> state(std::exchange(slot->state, nullptr));
    state->close();
    state.reset();
    pg_guard([&] { end_MultiFuncCall(fcinfo, call); });
    rsinfo->isDone = ExprEndResult;
}

}  // namespace

RawDatum detail::value_per_call(const ZebFunctionCallInfo& fc, MakeStateFn make_state, void* make) {
    FunctionCallInfo fcinfo = fc.raw();
    ReturnSetInfo* rsinfo = value_per_call_result(fcinfo);
    if (fcinfo->flinfo->fn_extra == nullptr) start_query(fcinfo, rsinfo, make_state, make);
    FuncCallContext* call = pg_guard([&] { return per_MultiFuncCall(fcinfo); });
    auto* slot = static_cast<QuerySlot*>(call->user_fctx);
    if (slot == nullptr || slot->state == nullptr) panic("the state of a set-returning query is gone");
    SetCall this_call(call->multi_call_memory_ctx, call->call_cntr, read_through_held_cursor());
    std::optional<RawDatum> value = slot->state->next(this_call);
    if (value) {
        call->call_cntr++;
        rsinfo->isDone = ExprMultipleResult;
        if (this_call.is_null()) return fc.return_null();
        return *value;
    }
    end_query(fcinfo, call, slot, rsinfo);
    return fc.return_null();
}

}  // namespace zeb
