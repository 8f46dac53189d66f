#include "zebx/pure/pool.hpp"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/info.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_scheduler_observer.h>

#include "zebx/pure/panic.hpp"

namespace zeb::pool {
namespace {

thread_local unsigned t_depth = 0;
std::atomic<void (*)()> g_interrupt_check{nullptr};
std::atomic<bool (*)() noexcept> g_terminating{nullptr};
std::atomic<void (*)()> g_before_first_start{nullptr};

// How long the calling thread sleeps between two interrupt checks.
constexpr auto kCheckInterval = std::chrono::milliseconds(10);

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

// Blocks every signal on each worker thread as it enters the arena (the
// threads are also started with a blocked mask; this covers a thread that
// the scheduler started from elsewhere).
class WorkerSignalMask final : public tbb::task_scheduler_observer {
public:
    explicit WorkerSignalMask(tbb::task_arena& arena) : tbb::task_scheduler_observer(arena) { observe(true); }
    void on_scheduler_entry(bool is_worker) override {
        if (!is_worker) return;
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, nullptr);
    }
};

// Makes the arena's worker threads now, while the creating thread has every
// signal blocked, so that they start with that mask: one task per slot, each
// waiting (a bounded time) until every slot has one.
void start_workers(tbb::task_arena& arena) {
    const int slots = arena.max_concurrency();
    std::atomic<int> arrived{0};
    arena.execute([&] {
        tbb::parallel_for(
            0, slots,
            [&](int) {
                arrived.fetch_add(1);
                const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
                while (arrived.load() < slots && std::chrono::steady_clock::now() < until) std::this_thread::yield();
            },
            tbb::static_partitioner());
    });
}

std::size_t processors() {
    int n = tbb::info::default_concurrency();
    return n > 0 ? static_cast<std::size_t>(n) : 1;
}

// The process-wide arena, created on first use and kept for the life of the
// process (never destroyed: worker threads must not be torn down while a
// backend exits through the server's own exit path). The calling thread only
// waits, so every slot goes to a worker, and the scheduler is allowed one
// worker per processor.
tbb::task_arena& default_arena() {
    // Kept in statics so that they stay reachable (leak checkers see them).
    static tbb::task_arena* arena = nullptr;
    [[maybe_unused]] static tbb::global_control* control = nullptr;
    [[maybe_unused]] static WorkerSignalMask* mask = nullptr;
    static std::once_flag once;
    std::call_once(once, [] {
        AllSignalsBlocked blocked;
        const int n = static_cast<int>(processors());
        control = new tbb::global_control(tbb::global_control::max_allowed_parallelism,
                                          static_cast<std::size_t>(n) + 1);
        auto* a = new tbb::task_arena(n, 0);
        a->initialize();
        mask = new WorkerSignalMask(*a);
        start_workers(*a);
        arena = a;
    });
    return *arena;
}

}  // namespace

namespace detail {

struct Call {
    tbb::task_group_context context{tbb::task_group_context::isolated};
    std::mutex mutex;
    std::condition_variable finished_cv;
    bool finished = false;
    std::exception_ptr thrown;

    void finish(std::exception_ptr e);
};

namespace {

// The calls handed over from outside the pool and not yet returned, for
// abandon_all.
struct LiveCalls {
    std::mutex mutex;
    std::condition_variable emptied;
    std::vector<Call*> calls;
};

LiveCalls& live_calls() {
    // Kept for the life of the process (exit steps may still use it).
    static LiveCalls* live = new LiveCalls;
    return *live;
}

void add_live(Call* call) {
    LiveCalls& live = live_calls();
    std::lock_guard lock(live.mutex);
    live.calls.push_back(call);
}

void remove_live(Call* call) noexcept {
    LiveCalls& live = live_calls();
    std::lock_guard lock(live.mutex);
    std::erase(live.calls, call);
    if (live.calls.empty()) live.emptied.notify_all();
}

}  // namespace

void Call::finish(std::exception_ptr e) {
    {
        std::lock_guard lock(mutex);
        thrown = std::move(e);
        finished = true;
        finished_cv.notify_all();
    }
    remove_live(this);
}

}  // namespace detail

std::size_t concurrency() {
    return static_cast<std::size_t>(default_arena().max_concurrency());
}

void set_interrupt_check(void (*check)()) noexcept { g_interrupt_check.store(check); }

void set_termination_probe(bool (*terminating)() noexcept) noexcept { g_terminating.store(terminating); }

void set_before_first_start(void (*hook)()) noexcept { g_before_first_start.store(hook); }

void abandon_all() noexcept {
    detail::LiveCalls& live = detail::live_calls();
    std::unique_lock lock(live.mutex);
    for (detail::Call* call : live.calls) call->context.cancel_group_execution();
    live.emptied.wait(lock, [&] { return live.calls.empty(); });
}

namespace detail {

InPool::InPool() noexcept { ++t_depth; }
InPool::~InPool() { --t_depth; }

bool in_pool() noexcept { return t_depth > 0; }

namespace {

// Queues the work on the arena; its end (and what it threw) is the call's.
void enqueue(tbb::task_arena& arena, const std::shared_ptr<Call>& call, std::function<void()> work) {
    arena.enqueue([call, work = std::move(work)] {
        std::exception_ptr thrown;
        try {
            tbb::task_group group(call->context);
            group.run_and_wait([&] {
                InPool mark;
                work();
            });
        } catch (...) {
            thrown = std::current_exception();
        }
        call->finish(std::move(thrown));
    });
}

}  // namespace

std::shared_ptr<Call> start_in_pool(std::function<void()> work) {
    auto call = std::make_shared<Call>();
    if (in_pool()) {
        // Already on a pool thread: waiting here for another would hold a
        // worker; the work runs now instead.
        std::exception_ptr thrown;
        try {
            work();
        } catch (...) {
            thrown = std::current_exception();
        }
        call->finish(std::move(thrown));
        return call;
    }
    if (void (*const hook)() = g_before_first_start.load()) {
        hook();
        g_before_first_start.store(nullptr);
    }
    tbb::task_arena& arena = default_arena();
    add_live(call.get());
    // The scheduler may start worker threads from this thread while it takes
    // the work: they inherit this mask.
    AllSignalsBlocked blocked;
    try {
        enqueue(arena, call, std::move(work));
    } catch (...) {
        remove_live(call.get());
        throw;
    }
    return call;
}

void wait_for(Call& call, bool interruptible) {
    void (*const check)() = interruptible ? g_interrupt_check.load() : nullptr;
    std::exception_ptr interrupted;
    {
        std::unique_lock lock(call.mutex);
        while (!call.finished) {
            call.finished_cv.wait_for(lock, kCheckInterval);
            if (call.finished || check == nullptr || interrupted) continue;
            if (bool (*const terminating)() noexcept = g_terminating.load(); terminating != nullptr && terminating()) {
                // The check will exit the process: nothing may run then.
                call.context.cancel_group_execution();
                call.finished_cv.wait(lock, [&] { return call.finished; });
                lock.unlock();
                check();
                zeb::panic("the interrupt check returned from a termination");
            }
            lock.unlock();
            try {
                check();
            } catch (...) {
                interrupted = std::current_exception();
                // Tasks not yet started are dropped, running loops stop at
                // their next index; those running are waited for, as they may
                // use what the caller lent them.
                call.context.cancel_group_execution();
            }
            lock.lock();
        }
    }
    if (interrupted) std::rethrow_exception(interrupted);
    if (call.thrown) std::rethrow_exception(call.thrown);
}

void abandon(Call& call) noexcept {
    call.context.cancel_group_execution();
    std::unique_lock lock(call.mutex);
    call.finished_cv.wait(lock, [&] { return call.finished; });
}

void run_in_pool(void (*fn)(void*), void* ctx) {
    void (*const check)() = g_interrupt_check.load();
    if (check != nullptr) check();
    const auto call = start_in_pool([fn, ctx] { fn(ctx); });
    wait_for(*call, true);
}

}  // namespace detail
}  // namespace zeb::pool
