#include "zebx/pure/pool.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <numeric>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "zebx/pure/panic.hpp"

namespace {

using zeb::pool::parallel_for;
using zeb::pool::Scope;

TEST(Pool, HasOneThreadPerProcessor) {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    ASSERT_EQ(sched_getaffinity(0, sizeof cpus, &cpus), 0);
    EXPECT_EQ(zeb::pool::concurrency(), static_cast<std::size_t>(std::max(1, CPU_COUNT(&cpus))));
}

TEST(Pool, ParallelForVisitsEveryIndexOnce) {
    for (std::size_t n : {0u, 1u, 2u, 7u, 1000u}) {
        std::vector<std::atomic<int>> hits(n);
        parallel_for(n, [&](std::size_t i) { hits[i].fetch_add(1); });
        for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(hits[i].load(), 1) << "n=" << n << " i=" << i;
    }
}

TEST(Pool, ScopeWaitsForSpawnedTasksAndReturnsBodyValue) {
    std::vector<int> slots(64, 0);
    int r = zeb::pool::scope([&](Scope& s) {
        for (std::size_t i = 0; i < slots.size(); ++i)
            s.spawn([&slots, i] { slots[i] = static_cast<int>(i) * 2; });
        return 42;
    });
    EXPECT_EQ(r, 42);
    for (std::size_t i = 0; i < slots.size(); ++i) EXPECT_EQ(slots[i], static_cast<int>(i) * 2);
}

TEST(Pool, ScopeReturnsMoveOnlyValue) {
    auto p = zeb::pool::scope([](Scope&) { return std::make_unique<int>(7); });
    ASSERT_TRUE(p);
    EXPECT_EQ(*p, 7);
}

TEST(Pool, NestedWorkRunsOnTheSamePool) {
    std::atomic<std::size_t> sum{0};
    parallel_for(8, [&](std::size_t i) {
        parallel_for(8, [&](std::size_t j) { sum += i * 8 + j; });
        zeb::pool::scope([&](Scope& s) { s.spawn([&] { sum += 1; }); });
    });
    EXPECT_EQ(sum.load(), 63u * 64u / 2u + 8u);
}

// A fault raised on a worker thread arrives on the submitting thread as the
// same exception, after the other tasks have finished.
TEST(Pool, FaultInWorkerArrivesOnCaller) {
    std::atomic<int> done{0};
    try {
        parallel_for(256, [&](std::size_t i) {
            if (i == 200) zeb::panic("fault in task 200");
            done.fetch_add(1);
        });
        FAIL() << "no exception";
    } catch (const zeb::Panic& p) {
        EXPECT_EQ(p.text(), "fault in task 200");
    }
    // The pool stays usable.
    std::atomic<int> after{0};
    parallel_for(16, [&](std::size_t) { after.fetch_add(1); });
    EXPECT_EQ(after.load(), 16);
}

// The same when the fault is certainly raised on a worker thread, not on the
// calling thread.
TEST(Pool, FaultOnWorkerThreadArrivesOnCaller) {
    if (zeb::pool::concurrency() < 2) GTEST_SKIP() << "single-threaded pool";
    const auto caller = std::this_thread::get_id();
    bool arrived = false;
    // Tasks last long enough for a worker to take some; retried in case a
    // busy machine kept the workers away.
    for (int attempt = 0; attempt < 20 && !arrived; ++attempt) {
        try {
            parallel_for(64, [&](std::size_t) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                if (std::this_thread::get_id() != caller) zeb::panic("fault on a worker");
            });
        } catch (const zeb::Panic& p) {
            EXPECT_EQ(p.text(), "fault on a worker");
            arrived = true;
        }
    }
    EXPECT_TRUE(arrived);
}

TEST(Pool, ExceptionInSpawnedTaskArrivesOnCaller) {
    std::vector<int> slots(32, 0);
    EXPECT_THROW(zeb::pool::scope([&](Scope& s) {
                     for (std::size_t i = 0; i < slots.size(); ++i)
                         s.spawn([&slots, i] {
                             if (i == 5) throw std::out_of_range("slot 5");
                             slots[i] = 1;
                         });
                 }),
                 std::out_of_range);
}

TEST(Pool, ExceptionInScopeBodyWaitsForStartedTasks) {
    std::atomic<int> running{0};
    EXPECT_THROW(zeb::pool::scope([&](Scope& s) {
                     for (int i = 0; i < 8; ++i)
                         s.spawn([&] {
                             running.fetch_add(1);
                             std::this_thread::sleep_for(std::chrono::milliseconds(2));
                             running.fetch_sub(1);
                         });
                     throw std::runtime_error("body");
                 }),
                 std::runtime_error);
    EXPECT_EQ(running.load(), 0);
}

// Several threads may submit work at the same time; each gets its own
// results back.
TEST(Pool, ConcurrentCallersEachGetTheirResults) {
    constexpr std::size_t kCallers = 4, kN = 2000;
    std::vector<std::vector<std::size_t>> results(kCallers, std::vector<std::size_t>(kN));
    std::vector<std::thread> callers;
    for (std::size_t c = 0; c < kCallers; ++c)
        callers.emplace_back([&results, c] {
            for (int round = 0; round < 20; ++round)
                parallel_for(kN, [&](std::size_t i) { results[c][i] = c * kN + i; });
        });
    for (auto& t : callers) t.join();
    for (std::size_t c = 0; c < kCallers; ++c)
        for (std::size_t i = 0; i < kN; ++i) ASSERT_EQ(results[c][i], c * kN + i);
}

bool all_blocked(const sigset_t& s) {
    // SIGKILL and SIGSTOP cannot be blocked; look at the ordinary ones.
    for (int sig : {SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGUSR1, SIGUSR2, SIGALRM, SIGCHLD, SIGPIPE})
        if (!sigismember(&s, sig)) return false;
    return true;
}

// Worker threads run with every signal blocked, while the calling thread
// keeps its own mask during the call (looked at from the interrupt check,
// which runs on the calling thread while it waits) and after it.
sigset_t g_mask_in_check;
bool g_check_ran = false;

TEST(Pool, OnlyWorkersRunWithSignalsBlocked) {
    sigset_t before;
    pthread_sigmask(SIG_SETMASK, nullptr, &before);
    ASSERT_FALSE(sigismember(&before, SIGUSR1));
    ASSERT_FALSE(sigismember(&before, SIGINT));

    const auto caller = std::this_thread::get_id();
    std::mutex m;
    std::set<std::thread::id> workers;
    bool workers_blocked = true;
    bool ran_on_caller = false;
    g_check_ran = false;
    zeb::pool::set_interrupt_check([] {
        if (g_check_ran) return;
        pthread_sigmask(SIG_SETMASK, nullptr, &g_mask_in_check);
        g_check_ran = true;
    });
    // Tasks last long enough for the calling thread to wait a few times.
    parallel_for(64, [&](std::size_t) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        sigset_t cur;
        pthread_sigmask(SIG_SETMASK, nullptr, &cur);
        std::lock_guard<std::mutex> g(m);
        if (std::this_thread::get_id() == caller) ran_on_caller = true;
        workers.insert(std::this_thread::get_id());
        workers_blocked = workers_blocked && all_blocked(cur);
    });
    zeb::pool::set_interrupt_check(nullptr);

    EXPECT_FALSE(ran_on_caller);
    EXPECT_FALSE(workers.empty());
    EXPECT_TRUE(workers_blocked);
    ASSERT_TRUE(g_check_ran);
    for (int sig = 1; sig < NSIG; ++sig)
        EXPECT_EQ(sigismember(&before, sig), sigismember(&g_mask_in_check, sig)) << "signal " << sig;

    sigset_t after;
    pthread_sigmask(SIG_SETMASK, nullptr, &after);
    for (int sig = 1; sig < NSIG; ++sig)
        EXPECT_EQ(sigismember(&before, sig), sigismember(&after, sig)) << "signal " << sig;
}

struct Interrupted {};
std::atomic<bool> g_interrupt{false};

// An interrupt check that throws while the caller waits ends the call: the
// running tasks stop between two indexes, the rest are dropped, nothing runs
// after the call has returned, and the check's exception arrives.
TEST(Pool, InterruptDuringParallelCallAbandonsTheTasks) {
    g_interrupt = false;
    zeb::pool::set_interrupt_check([] {
        if (g_interrupt.load()) throw Interrupted{};
    });
    constexpr std::size_t kN = 100000;
    std::atomic<std::size_t> started{0};
    std::atomic<int> running{0};
    bool thrown = false;
    try {
        parallel_for(kN, [&](std::size_t) {
            running.fetch_add(1);
            if (started.fetch_add(1) == 10) g_interrupt = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            running.fetch_sub(1);
        });
    } catch (const Interrupted&) {
        thrown = true;
    }
    const std::size_t at_return = started.load();
    EXPECT_TRUE(thrown);
    EXPECT_EQ(running.load(), 0);
    EXPECT_LT(at_return, kN);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(started.load(), at_return);

    // Spawned tasks too, and the pool stays usable afterwards.
    g_interrupt = false;
    std::atomic<int> spawned_run{0};
    EXPECT_THROW(zeb::pool::scope([&](Scope& s) {
                     for (int i = 0; i < 10000; ++i)
                         s.spawn([&] {
                             g_interrupt = true;
                             spawned_run.fetch_add(1);
                             std::this_thread::sleep_for(std::chrono::milliseconds(1));
                         });
                 }),
                 Interrupted);
    EXPECT_LT(spawned_run.load(), 10000);
    g_interrupt = false;
    zeb::pool::set_interrupt_check(nullptr);
    std::atomic<int> after{0};
    parallel_for(16, [&](std::size_t) { after.fetch_add(1); });
    EXPECT_EQ(after.load(), 16);
}

}  // namespace
