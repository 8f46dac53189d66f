#include "zebx/bindings/pg.hpp"

#include "zebx/bindings/guard.hpp"

#include <sys/syscall.h>
#include <unistd.h>

namespace zeb {
namespace {
MemoryContext g_entry_context = nullptr;
bool g_transaction_control = false;
}

bool transaction_control_allowed() noexcept { return g_transaction_control; }
bool set_transaction_control_allowed(bool allowed) noexcept {
    bool old = g_transaction_control;
    g_transaction_control = allowed;
    return old;
}

void* entry_memory_context() noexcept { return g_entry_context; }
void* set_entry_memory_context(void* ctx) noexcept {
    MemoryContext old = g_entry_context;
    g_entry_context = static_cast<MemoryContext>(ctx);
    return old;
}

const char* ServerError::what() const noexcept {
    return data_ != nullptr && data_->message != nullptr ? data_->message : "server error";
}

int ServerError::sqlerrcode() const noexcept { return data_ != nullptr ? data_->sqlerrcode : 0; }

namespace detail {

void guard_call(void (*fn)(void*), void* arg) {
    MemoryContext volatile caller_context = CurrentMemoryContext;
    ErrorData* volatile copied = nullptr;
    PG_TRY();
    {
        fn(arg);
    }
    PG_CATCH();
    {
        // Copy the error out of the error state into a context that outlives
        // the failed call (SPI's procedure context does not), then clear it.
        MemoryContext target =
            g_entry_context != nullptr ? g_entry_context : static_cast<MemoryContext>(caller_context);
        MemoryContextSwitchTo(target);
        copied = CopyErrorData();
        FlushErrorState();
        MemoryContextSwitchTo(caller_context);
    }
    PG_END_TRY();
    if (copied != nullptr) throw ServerError(copied);
}

bool is_backend_thread() noexcept {
    // A backend is a forked single-threaded process: its own thread is the
    // one whose id is the process id. Asked once per thread (two system
    // calls, which row loops cannot afford): the backend's thread inherits
    // the answer of the postmaster's thread it was forked from, which is the
    // same, and every thread started later asks for itself.
    thread_local const bool backend = static_cast<pid_t>(syscall(SYS_gettid)) == getpid();
    return backend;
}

}  // namespace detail

void check_for_interrupts() {
    if (!detail::is_backend_thread()) return;
    // Nothing pending is the usual case: no guard needed for it.
    if (!InterruptPending) return;
    pg_guard([] { CHECK_FOR_INTERRUPTS(); });
}

void check_stack_depth() {
    if (!detail::is_backend_thread()) return;
    // The usual case needs no guard: only a stack that is too deep raises.
    if (!stack_is_too_deep()) return;
    pg_guard([] { ::check_stack_depth(); });
}

}  // namespace zeb
