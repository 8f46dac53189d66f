// The data-parallel thread pool of the learning core.
//
// One process-wide pool (a oneTBB task arena with one thread per processor)
// is created on first use. Its worker threads never talk to the server: they
// only count samples and compute predictions on data that the calling thread
// prepared. Only the workers run with every signal blocked, so that the
// backend's signal handlers never run on them: they are started when the pool
// is created, from a thread that blocks every signal for that moment, and
// each blocks every signal again whenever it joins the pool. A thread that
// submits work keeps its own mask, so a backend sees a cancel or a timeout
// while the pool works for it.
//
// Work submitted from a thread that is already running a pool task runs on
// that same pool (nested parallelism), without entering it again.
//
// An exception thrown by a task (an internal fault, std::bad_alloc, ...) is
// carried back to the submitting thread and rethrown there once every task
// of the call has finished; only the first one is kept.
#pragma once

#include <cstddef>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_group.h>

namespace zeb::pool {

// Number of threads that run pool tasks (the workers plus the caller).
std::size_t concurrency();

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

// Runs `fn(ctx)` inside the process-wide pool (the calling thread's signal
// mask unchanged); rethrows what `fn` throws.
void run_in_pool(void (*fn)(void*), void* ctx);

template <class F>
void enter(F& f) {
    if (in_pool()) {
        f();
        return;
    }
    run_in_pool([](void* p) { (*static_cast<F*>(p))(); }, &f);
}

}  // namespace detail

// Calls fn(i) for every i in [0, n) on the pool and returns once all calls
// have finished. Calls run in no particular order and may run concurrently,
// so each must touch only its own data. The range is cut into one even block
// of consecutive indexes per pool thread, each block meant for the same
// thread from call to call (the calling thread takes over blocks that no
// worker picked up): the learning core's tasks are many, small and alike,
// and keep their data in the same core's cache this way.
template <class F>
void parallel_for(std::size_t n, F&& fn) {
    if (n == 0) return;
    auto body = [&] {
        tbb::parallel_for(
            tbb::blocked_range<std::size_t>(0, n),
            [&](const tbb::blocked_range<std::size_t>& r) {
                detail::InPool mark;
                for (std::size_t i = r.begin(); i != r.end(); ++i) fn(i);
            },
            tbb::static_partitioner());
    };
    detail::enter(body);
}

class Scope;
template <class F>
std::invoke_result_t<F, Scope&> scope(F&& body);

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
    friend std::invoke_result_t<F, Scope&> scope(F&& body);
    Scope() = default;
    tbb::task_group group_;
};

// Runs body(scope) on the calling thread inside the pool, then waits for
// every task spawned through `scope`; returns what the body returned. When
// the body throws, the tasks not yet started are cancelled, the running ones
// are waited for, and the body's exception is rethrown; otherwise the first
// exception of a task, if any, is rethrown. Spawned tasks may therefore
// borrow anything that lives on the caller's stack.
template <class F>
std::invoke_result_t<F, Scope&> scope(F&& body) {
    using R = std::invoke_result_t<F, Scope&>;
    if constexpr (std::is_void_v<R>) {
        auto run = [&] {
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
        };
        detail::enter(run);
    } else {
        std::optional<R> out;
        scope([&](Scope& s) { out.emplace(body(s)); });
        return std::move(*out);
    }
}

}  // namespace zeb::pool
