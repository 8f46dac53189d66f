#include "zebx/pure/pool.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <atomic>
#include <chrono>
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

// ------------------------------------------------------------ start

// Work started on the pool runs while the caller goes on; `wait` gives its
// results. The caller's own work and the pool's overlap.
TEST(PoolStart, RunsWhileTheCallerWorksAndWaitGivesTheResults) {
    std::vector<int> slots(64, 0);
    std::atomic<bool> caller_done{false};
    std::atomic<bool> seen_caller_done{false};
    zeb::pool::Pending pending = zeb::pool::start([&](Scope& s) {
        for (std::size_t i = 0; i < slots.size(); ++i)
            s.spawn([&slots, i] { slots[i] = static_cast<int>(i) + 1; });
        // Returns only once the caller has gone on with its own work.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!caller_done.load() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
        seen_caller_done = caller_done.load();
    });
    EXPECT_TRUE(pending.running());
    caller_done = true;
    pending.wait();
    EXPECT_FALSE(pending.running());
    EXPECT_TRUE(seen_caller_done.load());
    for (std::size_t i = 0; i < slots.size(); ++i) EXPECT_EQ(slots[i], static_cast<int>(i) + 1) << i;
    // Waiting again, or on a handle that never started anything, does nothing.
    pending.wait();
    zeb::pool::Pending none;
    EXPECT_FALSE(none.running());
    none.wait();
}

// A task's exception arrives at `wait` (and at `join`), after every task has
// finished; the pool stays usable.
TEST(PoolStart, ExceptionOfATaskArrivesAtWait) {
    for (bool joined : {false, true}) {
        std::atomic<int> running{0};
        zeb::pool::Pending pending = zeb::pool::start([&](Scope& s) {
            for (int i = 0; i < 32; ++i)
                s.spawn([&, i] {
                    running.fetch_add(1);
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    running.fetch_sub(1);
                    if (i == 5) throw std::runtime_error("task 5");
                });
        });
        try {
            if (joined)
                pending.join();
            else
                pending.wait();
            FAIL() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "task 5");
        }
        EXPECT_EQ(running.load(), 0);
        EXPECT_FALSE(pending.running());
    }
    std::atomic<int> after{0};
    parallel_for(16, [&](std::size_t) { after.fetch_add(1); });
    EXPECT_EQ(after.load(), 16);
}

// An exception on the caller while the tasks run: the Pending's destructor
// drops the tasks not yet started and waits for the running ones, so none
// runs once the exception has left the scope that lent them their data.
TEST(PoolStart, ExceptionOnTheCallerWaitsForRunningTasksAndDropsTheRest) {
    constexpr int kTasks = 10000;
    std::atomic<int> started{0};
    std::atomic<int> running{0};
    bool caught = false;
    try {
        std::vector<int> lent(kTasks, 0);
        zeb::pool::Pending pending = zeb::pool::start([&](Scope& s) {
            for (int i = 0; i < kTasks; ++i)
                s.spawn([&, i] {
                    running.fetch_add(1);
                    started.fetch_add(1);
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    lent[static_cast<std::size_t>(i)] = 1;
                    running.fetch_sub(1);
                });
        });
        while (started.load() < 2) std::this_thread::yield();
        throw std::runtime_error("caller failed");
    } catch (const std::runtime_error&) {
        caught = true;
        EXPECT_EQ(running.load(), 0);
    }
    EXPECT_TRUE(caught);
    const int at_catch = started.load();
    EXPECT_LT(at_catch, kTasks);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(started.load(), at_catch);
}

// The destructor of a Pending that was never waited for returns only once
// its work has finished (or was dropped before starting).
TEST(PoolStart, DestructorWaitsForTheRunningWork) {
    std::atomic<bool> finished{false};
    std::atomic<bool> began{false};
    {
        zeb::pool::Pending pending = zeb::pool::start([&](Scope&) {
            began = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            finished = true;
        });
        while (!began.load()) std::this_thread::yield();
    }
    EXPECT_TRUE(finished.load());
    // Moving a Pending over a running one waits for the one it replaces.
    std::atomic<bool> a_began{false}, a_finished{false}, b_began{false}, b_finished{false};
    zeb::pool::Pending a = zeb::pool::start([&](Scope&) {
        a_began = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        a_finished = true;
    });
    zeb::pool::Pending b = zeb::pool::start([&](Scope&) {
        b_began = true;
        b_finished = true;
    });
    while (!a_began.load() || !b_began.load()) std::this_thread::yield();
    a = std::move(b);
    EXPECT_TRUE(a_finished.load());
    a.wait();
    EXPECT_TRUE(b_finished.load());
}

// `wait` runs the interrupt check: a check that throws cancels the work
// (tasks not yet started are dropped, running ones waited for) and its
// exception arrives. `join` runs no check and waits for all of the work.
TEST(PoolStart, WaitRunsTheInterruptCheckAndJoinDoesNot) {
    g_interrupt = false;
    zeb::pool::set_interrupt_check([] {
        if (g_interrupt.load()) throw Interrupted{};
    });
    constexpr int kTasks = 10000;
    for (bool joined : {false, true}) {
        g_interrupt = false;
        std::atomic<int> run{0};
        std::atomic<int> running{0};
        zeb::pool::Pending pending = zeb::pool::start([&](Scope& s) {
            for (int i = 0; i < (joined ? 200 : kTasks); ++i)
                s.spawn([&] {
                    running.fetch_add(1);
                    g_interrupt = true;
                    run.fetch_add(1);
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                    running.fetch_sub(1);
                });
        });
        if (joined) {
            pending.join();
            EXPECT_EQ(run.load(), 200);
        } else {
            EXPECT_THROW(pending.wait(), Interrupted);
            EXPECT_EQ(running.load(), 0);
            EXPECT_LT(run.load(), kTasks);
        }
        EXPECT_FALSE(pending.running());
    }
    g_interrupt = false;
    zeb::pool::set_interrupt_check(nullptr);
}

// Started from a pool thread, the work runs at once on that thread (a worker
// that waited for another would be lost to the pool meanwhile).
TEST(PoolStart, FromAPoolThreadRunsAtOnce) {
    std::atomic<int> sum{0};
    parallel_for(4, [&](std::size_t i) {
        zeb::pool::Pending inner = zeb::pool::start([&, i](Scope& s) {
            s.spawn([&, i] { sum += static_cast<int>(i); });
        });
        inner.wait();
    });
    EXPECT_EQ(sum.load(), 0 + 1 + 2 + 3);
}

}  // namespace

// A termination exits the process from inside the interrupt check: the wait
// cancels the call and lets every running task return before it runs it.
std::atomic<int> g_running_tasks{0};
std::atomic<int> g_running_at_check{-1};
std::atomic<bool> g_terminating{false};

TEST(Pool, TerminationRunsTheCheckOnlyOnceNoTaskRuns) {
    g_running_at_check = -1;
    g_terminating = false;
    zeb::pool::set_termination_probe([]() noexcept { return g_terminating.load(); });
    zeb::pool::set_interrupt_check([] {
        if (!g_terminating.load()) return;
        g_running_at_check = g_running_tasks.load();
        throw std::runtime_error("terminated");
    });
    std::atomic<int> started{0};
    EXPECT_THROW(parallel_for(400,
                              [&](std::size_t) {
                                  ++g_running_tasks;
                                  if (++started == 4) g_terminating = true;
                                  std::this_thread::sleep_for(std::chrono::milliseconds(5));
                                  --g_running_tasks;
                              }),
                 std::runtime_error);
    zeb::pool::set_interrupt_check(nullptr);
    zeb::pool::set_termination_probe(nullptr);
    EXPECT_EQ(g_running_at_check.load(), 0);
    EXPECT_LT(started.load(), 400);
}

// What the server's exit step does while the calling thread is elsewhere:
// every call still running is cancelled and has returned when it ends.
TEST(Pool, AbandonAllWaitsForEveryRunningCall) {
    std::atomic<int> running{0};
    std::atomic<int> done{0};
    std::vector<int> borrowed(1000, 1);
    {
        zeb::pool::Pending work = zeb::pool::start([&](Scope& s) {
            for (int t = 0; t < 100; ++t)
                s.spawn([&, t] {
                    ++running;
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    done += borrowed[static_cast<std::size_t>(t)];
                    --running;
                });
        });
        while (running.load() == 0) std::this_thread::yield();
        zeb::pool::abandon_all();
        EXPECT_EQ(running.load(), 0);
        EXPECT_LT(done.load(), 100);
        work.abandon();
    }
}

// The hook set with set_before_first_start runs once, before the first work.
TEST(Pool, BeforeFirstStartRunsOnce) {
    static std::atomic<int> hooks{0};
    zeb::pool::set_before_first_start([] { ++hooks; });
    parallel_for(4, [](std::size_t) {});
    parallel_for(4, [](std::size_t) {});
    EXPECT_EQ(hooks.load(), 1);
}
