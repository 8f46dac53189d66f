#include "zebx/pure/pool.hpp"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <oneapi/tbb/info.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_scheduler_observer.h>

#include "zebx/pure/panic.hpp"

namespace zeb::pool {
namespace {

thread_local unsigned t_depth = 0;

// Blocks every signal on the calling thread for its lifetime and restores the
// previous mask afterwards. Threads created meanwhile inherit the full mask.
class AllSignalsBlocked {
public:
    AllSignalsBlocked() {
        sigset_t all;
        sigfillset(&all);
        if (pthread_sigmask(SIG_SETMASK, &all, &saved_) != 0)
            zeb::panic("Cannot block signals for the thread pool");
    }
    ~AllSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
    AllSignalsBlocked(const AllSignalsBlocked&) = delete;
    AllSignalsBlocked& operator=(const AllSignalsBlocked&) = delete;

private:
    sigset_t saved_;
};

std::size_t processors() {
    int n = tbb::info::default_concurrency();
    return n > 0 ? static_cast<std::size_t>(n) : 1;
}

void block_all_signals_here() noexcept {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, nullptr);
}

// Every worker blocks every signal when it joins the arena, whoever created
// its thread (a worker made later by the scheduler included); the threads
// that submit work are left alone.
class WorkersBlockSignals final : public tbb::task_scheduler_observer {
public:
    explicit WorkersBlockSignals(tbb::task_arena& arena) : tbb::task_scheduler_observer(arena) { observe(true); }
    void on_scheduler_entry(bool is_worker) override {
        if (is_worker) block_all_signals_here();
    }
};

// Makes the arena's worker threads now, while the creating thread has every
// signal blocked, so that they start with that mask: one task per slot, each
// waiting (a bounded time) until every slot has one.
void start_workers(tbb::task_arena& arena) {
    const int slots = arena.max_concurrency();
    std::atomic<int> arrived{0};
    arena.execute([&] {
        tbb::parallel_for(0, slots, [&](int) {
            arrived.fetch_add(1);
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
            while (arrived.load() < slots && std::chrono::steady_clock::now() < until) std::this_thread::yield();
        }, tbb::static_partitioner());
    });
}

// The process-wide arena, created on first use and kept for the life of the
// process (never destroyed: worker threads must not be torn down while a
// backend exits through the server's own exit path).
tbb::task_arena& default_arena() {
    static tbb::task_arena* arena = nullptr;
    static std::once_flag once;
    std::call_once(once, [] {
        AllSignalsBlocked blocked;
        auto* a = new tbb::task_arena(static_cast<int>(processors()));
        a->initialize();
        new WorkersBlockSignals(*a);
        start_workers(*a);
        arena = a;
    });
    return *arena;
}

}  // namespace

std::size_t concurrency() {
    return static_cast<std::size_t>(default_arena().max_concurrency());
}

namespace detail {

InPool::InPool() noexcept { ++t_depth; }
InPool::~InPool() { --t_depth; }

bool in_pool() noexcept { return t_depth > 0; }

void run_in_pool(void (*fn)(void*), void* ctx) {
    tbb::task_arena& arena = default_arena();
    // The calling thread keeps its own mask: a backend must see a cancel or
    // a timeout while the pool works for it. The workers were started with
    // every signal blocked and block them again on joining the arena.
    arena.execute([&] {
        InPool mark;
        fn(ctx);
    });
}

}  // namespace detail
}  // namespace zeb::pool
