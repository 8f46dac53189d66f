#include "zebx/bindings/pg.hpp"

extern "C" {
#include "access/xact.h"
#include "miscadmin.h"
#include "nodes/parsenodes.h"
#include "storage/ipc.h"
}

#include <exception>

#include "zeb/panic/panic_handler.hpp"
#include "zebx/bindings/entry.hpp"
#include "zebx/bindings/guard.hpp"
#include "zebx/pure/checks.hpp"
#include "zebx/pure/pool.hpp"

namespace zeb {
namespace {

const Pg_finfo_record kFinfoV1 = {1};

// Hands a caught fault to the server. Called outside every catch block, with
// no C++ object left that owns anything: finishing the report longjmps.
[[noreturn]] void raise_outcome(std::exception_ptr&& ep) {
    PanicOutcome out = handle_panic(std::move(ep));
    if (out.server_error != nullptr) ReThrowError(out.server_error);
    if (out.report && out.report->started()) out.report->finish();
    // The server declined an ERROR report, which it never does.
    elog(ERROR, "Cannot start error reporting");
    pg_unreachable();
}

// A termination request that the next interrupt check will act on: the
// server then exits from inside the check (FATAL), without unwinding.
bool termination_pending() noexcept {
    return ProcDiePending && InterruptHoldoffCount == 0 && CritSectionCount == 0;
}

// The process exits (a termination, a FATAL error) possibly while the
// backend thread is in the server and pool tasks still read rows it
// fetched: they are cancelled and waited for before the exit's transaction
// abort frees those rows.
void abandon_pool_work(int, Datum) noexcept { pool::abandon_all(); }

// The exit steps registered after the pool's run before it, and some abort
// the transaction (the removal of the session's temporary tables, set up at
// its first temporary table): the aborts of an exiting process cancel and
// wait for the pool's work too, before the abort frees what it reads. Not
// otherwise: an error has unwound the calls it ended already, and a call
// outside the failed statement (the work a set-returning query started for
// its next rows) is still needed.
void abandon_pool_work_at_exit() noexcept {
    if (proc_exit_inprogress) pool::abandon_all();
}

void on_transaction_abort(XactEvent event, void*) noexcept {
    if (event == XACT_EVENT_ABORT || event == XACT_EVENT_PARALLEL_ABORT) abandon_pool_work_at_exit();
}

void on_subtransaction_abort(SubXactEvent event, SubTransactionId, SubTransactionId, void*) noexcept {
    if (event == SUBXACT_EVENT_ABORT_SUB) abandon_pool_work_at_exit();
}

// Registered at the first parallel call of the backend, after the server's
// own exit steps (which run after it): a library preloaded into the
// postmaster must not register before the backend has set up its own.
void register_pool_exit_step() {
    pg_guard([] {
        RegisterXactCallback(&on_transaction_abort, nullptr);
        RegisterSubXactCallback(&on_subtransaction_abort, nullptr);
        before_shmem_exit(&abandon_pool_work, 0);
    });
}

}  // namespace

const Pg_finfo_record* finfo_v1() noexcept { return &kFinfoV1; }

Datum run_entry(FunctionCallInfo fcinfo, BodyFn body, const FunctionSite& site) noexcept {
    std::exception_ptr ep;
    Datum result = 0;
    void* saved = set_entry_memory_context(CurrentMemoryContext);
    // Only a procedure called outside a transaction block may end the
    // transaction from inside (the server tells it through its call context).
    const bool may_end = fcinfo != nullptr && fcinfo->context != nullptr && IsA(fcinfo->context, CallContext) &&
                         !castNode(CallContext, fcinfo->context)->atomic;
    const bool saved_may_end = set_transaction_control_allowed(may_end);
    try {
        check_error_handling_setup();
        auto h = ZebFunctionCallInfo::make(fcinfo);
        if (!h.ok()) raise_error(site.component, __LINE__, site.prefix, h.error());
        result = body(h.value());
    } catch (...) {
        ep = std::current_exception();
    }
    set_entry_memory_context(saved);
    set_transaction_control_allowed(saved_may_end);
    if (ep) raise_outcome(std::move(ep));
    return result;
}

void library_setup_entry(const char* product) noexcept {
    std::exception_ptr ep;
    try {
        library_setup(product);
    } catch (...) {
        ep = std::current_exception();
    }
    if (ep) raise_outcome(std::move(ep));
}

void run_callback(void (*fn)(void*), void* arg) noexcept {
    std::exception_ptr ep;
    void* saved = set_entry_memory_context(CurrentMemoryContext);
    try {
        fn(arg);
    } catch (...) {
        ep = std::current_exception();
    }
    set_entry_memory_context(saved);
    if (ep) raise_outcome(std::move(ep));
}

void run_init(void (*fn)()) noexcept {
    // The thread pool's waits end the statement on an interrupt.
    pool::set_interrupt_check(&check_for_interrupts);
    pool::set_termination_probe(&termination_pending);
    pool::set_before_first_start(&register_pool_exit_step);
    // The server-free code's long loops and deep recursions check through
    // these.
    checks::set_interrupt_check(&check_for_interrupts);
    checks::set_stack_check(&check_stack_depth);
    run_callback([](void* f) { reinterpret_cast<void (*)()>(f)(); }, reinterpret_cast<void*>(fn));
}

}  // namespace zeb
