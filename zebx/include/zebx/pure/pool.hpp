// The data-parallel thread pool of the learning core.
//
// One process-wide pool (a oneTBB task arena with one worker thread per
// processor) is created on first use. Its worker threads never talk to the
// server: they only count samples and compute predictions on data that the
// calling thread prepared, and they alone run with every signal blocked (the
// mask is set on each worker as it enters the pool, and the calling thread
// blocks its signals only for the instant in which it hands work over, when
// the scheduler may start worker threads that inherit its mask). The calling
// thread keeps its own mask for the whole call.
//
// A call hands its work to the workers and waits for it on the calling
// thread, which wakes up every few milliseconds to run the interrupt check
// set with `set_interrupt_check` (the bindings install the server's). When
// the check throws, the call is cancelled: tasks not yet started are dropped,
// parallel_for stops between two indexes, the calling thread waits for the
// tasks already running to return (they may borrow its stack), and the
// check's exception is rethrown.
//
// Work submitted from a thread that is already running a pool task runs on
// that same pool (nested parallelism), without entering it again.
//
// An exception thrown by a task (an internal fault, std::bad_alloc, ...) is
// carried back to the submitting thread and rethrown there once every task
// of the call has finished; only the first one is kept.
//
// `start` hands work over without waiting for it: the calling thread goes on
// (fetching the next rows, say) and waits later through the returned
// `Pending`, with the same interrupt checks and the same cancellation.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task.h>
#include <oneapi/tbb/task_group.h>

namespace zeb::pool {

// Number of threads that run pool tasks.
std::size_t concurrency();

// Sets the check that the calling thread runs while it waits for a call (and
// once before handing it over); it throws to end the call. Null: none.
void set_interrupt_check(void (*check)()) noexcept;

// Sets the probe that says, without acting on it, that the interrupt check
// would end the process rather than throw (a termination request: the
// server exits from inside its check, and frees what running tasks still
// read on its way out). While it says so, a wait cancels its call and waits
// for the tasks to return before it runs the check. Null: none.
void set_termination_probe(bool (*terminating)() noexcept) noexcept;

// Sets a function run once, on the calling thread, before the first work
// is handed over from outside the pool (the bindings register there, with
// the server, an exit step that runs abandon_all). Null: none.
void set_before_first_start(void (*hook)()) noexcept;

// Cancels every call still running, from any thread that handed work over,
// and waits until each has returned: for a process that exits while the
// calling thread is elsewhere (in the server, fetching the next rows), so
// that no task outlives what it borrowed.
void abandon_all() noexcept;

namespace detail {

// Marks the current thread as running pool work while alive.
class InPool {
public:
    InPool() noexcept;
    ~InPool();
    InPool(const InPool&) = delete;
    InPool& operator=(const InPool&) = delete;
};

bool in_pool() noexcept;

// Runs `fn(ctx)` on a worker of the process-wide pool and waits for it on
// the calling thread (running the interrupt check); rethrows what `fn` or the
// check throws.
void run_in_pool(void (*fn)(void*), void* ctx);

// What a call shares with the worker that runs it (defined in pool.cpp).
struct Call;

// Queues `work` on the process-wide pool and returns at once (from a pool
// thread: runs it at once). The call ends when `work` has returned.
std::shared_ptr<Call> start_in_pool(std::function<void()> work);

// Waits for the call to end. `interruptible`: runs the interrupt check
// meanwhile, and when it throws cancels the call, waits for the tasks already
// running and rethrows the check's exception. Then rethrows what the work
// threw, if anything.
void wait_for(Call& call, bool interruptible);

// Cancels the tasks not yet started and waits for those running; what the
// work threw is dropped.
void abandon(Call& call) noexcept;

template <class F>
void enter(F& f) {
    if (in_pool()) {
        f();
        return;
    }
    run_in_pool([](void* p) { (*static_cast<F*>(p))(); }, &f);
}

}  // namespace detail

// Whether the pool task calling it should return early: its work was
// cancelled (its caller stopped waiting for it, or the process is exiting).
// A task that waits for something itself calls it in its loop. False off
// the pool.
inline bool cancelling() noexcept { return detail::in_pool() && tbb::is_current_task_group_canceling(); }

// Calls fn(i) for every i in [0, n) on the pool and returns once all calls
// have finished. Calls run in no particular order and may run concurrently,
// so each must touch only its own data. The range is cut into one even block
// of consecutive indexes per pool thread, each block meant for the same
// thread from call to call: the learning core's tasks are many, small and alike,
// and keep their data in the same core's cache this way.
template <class F>
void parallel_for(std::size_t n, F&& fn) {
    if (n == 0) return;
    auto body = [&] {
        tbb::parallel_for(
            tbb::blocked_range<std::size_t>(0, n),
            [&](const tbb::blocked_range<std::size_t>& r) {
                detail::InPool mark;
                for (std::size_t i = r.begin(); i != r.end(); ++i) {
                    if (tbb::is_current_task_group_canceling()) return;
                    fn(i);
                }
            },
            tbb::static_partitioner());
    };
    detail::enter(body);
}

class Scope;
template <class F>
std::invoke_result_t<F, Scope&> scope(F&& body);

namespace detail {
template <class F>
void run_scope(F& body);
}  // namespace detail

// A set of tasks spawned from one scope (see `scope`). Tasks may be spawned
// from the scope's body and from other tasks of the same scope.
class Scope {
public:
    // The task is called as a const function object.
    template <class F>
    void spawn(F&& f) {
        group_.run([g = std::forward<F>(f)] {
            detail::InPool mark;
            g();
        });
    }

private:
    template <class F>
    friend void detail::run_scope(F& body);
    Scope() = default;
    tbb::task_group group_;
};

namespace detail {

// Runs body(scope) on the current (pool) thread, then waits for every task
// spawned through `scope`; when the body throws, cancels the tasks not yet
// started, waits for the running ones and rethrows.
template <class F>
void run_scope(F& body) {
    Scope s;
    try {
        body(s);
    } catch (...) {
        s.group_.cancel();
        try {
            s.group_.wait();
        } catch (...) {
        }
        throw;
    }
    s.group_.wait();
}

}  // namespace detail

// Runs body(scope) on a pool thread, then waits for
// every task spawned through `scope`; returns what the body returned. When
// the body throws, the tasks not yet started are cancelled, the running ones
// are waited for, and the body's exception is rethrown; otherwise the first
// exception of a task, if any, is rethrown. Spawned tasks may therefore
// borrow anything that lives on the caller's stack.
template <class F>
std::invoke_result_t<F, Scope&> scope(F&& body) {
    using R = std::invoke_result_t<F, Scope&>;
    if constexpr (std::is_void_v<R>) {
        auto run = [&] { detail::run_scope(body); };
        detail::enter(run);
    } else {
        std::optional<R> out;
        scope([&](Scope& s) { out.emplace(body(s)); });
        return std::move(*out);
    }
}

// Work handed to the pool by `start`, running while the calling thread does
// something else. Whatever the work borrows (the rows it reads, the counters
// it writes) must outlive the Pending: declare the Pending after them. The
// destructor cancels the tasks not yet started and waits for the running
// ones, so an exception that unwinds the calling thread (a server error, a
// cancel) never leaves a task reading what the unwinding frees.
class Pending {
public:
    Pending() noexcept = default;
    Pending(Pending&&) noexcept = default;
    Pending& operator=(Pending&& other) noexcept {
        if (this != &other) {
            abandon();
            call_ = std::move(other.call_);
        }
        return *this;
    }
    Pending(const Pending&) = delete;
    Pending& operator=(const Pending&) = delete;
    ~Pending() { abandon(); }

    // Whether work was started and not yet waited for.
    bool running() const noexcept { return call_ != nullptr; }

    // Waits for the work as a call of `scope` would (interrupt checks every
    // few milliseconds; a check that throws cancels the work, waits for the
    // running tasks and rethrows); then rethrows a task's exception, if any.
    void wait() {
        if (const auto call = std::move(call_)) detail::wait_for(*call, true);
    }

    // Waits for all of the work without running the interrupt check: for a
    // caller that already carries an error and needs the work's outcome
    // before deciding which error to report (the wait is as long as the
    // work). Rethrows a task's exception, if any.
    void join() {
        if (const auto call = std::move(call_)) detail::wait_for(*call, false);
    }

    // Cancels the tasks not yet started and waits for the running ones; what
    // they threw is dropped.
    void abandon() noexcept {
        if (const auto call = std::move(call_)) detail::abandon(*call);
    }

private:
    template <class F>
    friend Pending start(F&& body);
    std::shared_ptr<detail::Call> call_;
};

// Starts body(scope) on a pool thread, as `scope` would, and returns at once;
// the Pending waits for it and for every task spawned through `scope`. The
// body is moved into the pool; what it captures by reference must outlive
// the Pending.
template <class F>
[[nodiscard]] Pending start(F&& body) {
    Pending p;
    p.call_ = detail::start_in_pool([b = std::forward<F>(body)]() mutable { detail::run_scope(b); });
    return p;
}

}  // namespace zeb::pool
