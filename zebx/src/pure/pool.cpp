#include "zebx/pure/pool.hpp"

#include <pthread.h>
#include <signal.h>

#include <mutex>

#include <oneapi/tbb/info.h>
#include <oneapi/tbb/task_arena.h>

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
    // Blocked for the whole call: the scheduler may launch further worker
    // threads from this thread while it hands out the work.
    AllSignalsBlocked blocked;
    arena.execute([&] {
        InPool mark;
        fn(ctx);
    });
}

}  // namespace detail
}  // namespace zeb::pool
