#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "nupra/part_ring.hpp"
#include "zebx/pure/panic.hpp"
#include "zebx/pure/pool.hpp"

namespace {

using nupra::PartRing;
using namespace std::chrono_literals;

constexpr std::size_t kParts = PartRing::kParts;
constexpr std::size_t kSlots = PartRing::kSlots;

void finish_batch(PartRing& ring, std::size_t batch) {
    for (std::size_t i = 0; i < kParts; ++i) {
        const auto p = ring.claim();
        ASSERT_TRUE(p);
        EXPECT_EQ(p->batch, batch);
        EXPECT_EQ(p->index, i);
        EXPECT_FALSE(ring.complete(batch));
        ring.finish(*p);
    }
    EXPECT_TRUE(ring.complete(batch));
}

// Parts are claimed in row order, posted ones only; a slot is taken again
// only once its batch is complete.
TEST(PartRing, ClaimsPostedPartsInOrderAndReusesSlotsWhenComplete) {
    PartRing ring;
    EXPECT_FALSE(ring.claim());
    for (std::size_t b = 0; b < kSlots; ++b) ring.post();
    EXPECT_EQ(ring.posted(), kSlots);
    // The next batch's slot still holds batch 0, not counted yet.
    EXPECT_THROW(ring.post(), zeb::Panic);
    for (std::size_t b = 0; b < kSlots; ++b) finish_batch(ring, b);
    EXPECT_FALSE(ring.claim());
    ring.post();
    EXPECT_FALSE(ring.complete(kSlots));
    finish_batch(ring, kSlots);
    EXPECT_TRUE(ring.wait_complete(kSlots, 0us));
}

// The way learning uses it: the posting thread fetches (here: posts) while
// slots are free, claims parts itself, and takes batches in order once
// complete; pool threads serve. Every part is counted exactly once, batches
// complete in any order but are taken in order, and `serve` returns once
// the ring is closed and drained.
TEST(PartRing, EveryPartIsCountedOnceAcrossThreads) {
    constexpr std::size_t kBatches = 300;
    PartRing ring;
    std::vector<std::atomic<int>> counted(kBatches * kParts);
    auto count = [&](const PartRing::Part& p) {
        counted[p.batch * kParts + p.index].fetch_add(1);
        if (p.index % 5 == 0) std::this_thread::yield();
    };
    std::vector<std::thread> helpers;
    for (int t = 0; t < 3; ++t) helpers.emplace_back([&] { ring.serve(count); });
    std::size_t taken = 0;
    while (taken < kBatches) {
        while (ring.posted() < kBatches && ring.posted() - taken < kSlots) ring.post();
        if (const auto p = ring.claim()) {
            count(*p);
            ring.finish(*p);
        } else {
            while (!ring.wait_complete(taken, 1000us)) {
            }
        }
        while (taken < ring.posted() && ring.complete(taken)) ++taken;
    }
    ring.close();
    for (std::thread& t : helpers) t.join();
    for (std::size_t i = 0; i < counted.size(); ++i) ASSERT_EQ(counted[i].load(), 1) << "part " << i;
    EXPECT_FALSE(ring.failure());
}

// Helpers asleep with nothing posted return at close or stop; a helper in
// the middle of a part finishes that part first.
TEST(PartRing, ServeReturnsAtCloseAndAtStop) {
    for (const bool stop : {false, true}) {
        PartRing ring;
        std::atomic<int> returned{0};
        std::vector<std::thread> helpers;
        for (int t = 0; t < 2; ++t)
            helpers.emplace_back([&] {
                ring.serve([](const PartRing::Part&) {});
                returned.fetch_add(1);
            });
        std::this_thread::sleep_for(20ms);  // long enough to be asleep
        EXPECT_EQ(returned.load(), 0);
        if (stop) {
            ring.stop();
        } else {
            ring.close();
        }
        for (std::thread& t : helpers) t.join();
        EXPECT_EQ(returned.load(), 2);
    }

    PartRing ring;
    std::atomic<bool> started{false};
    std::atomic<bool> release{false};
    std::atomic<int> parts{0};
    std::thread helper([&] {
        ring.serve([&](const PartRing::Part&) {
            started = true;
            while (!release) std::this_thread::yield();
            parts.fetch_add(1);
        });
    });
    ring.post();
    while (!started) std::this_thread::yield();
    ring.stop();
    release = true;
    helper.join();
    // The part under way was finished; no other part was started.
    EXPECT_EQ(parts.load(), 1);
    EXPECT_FALSE(ring.complete(0));
    EXPECT_TRUE(ring.claim());
}

// A count that throws ends that helper's loop: the exception is kept, its
// part is never done, and a waiter gives up after its slice.
TEST(PartRing, AThrowingCountIsKeptAndLeavesItsPartUndone) {
    PartRing ring;
    std::thread helper([&] {
        ring.serve([](const PartRing::Part& p) {
            if (p.index == 3) throw std::runtime_error("part 3");
        });
    });
    ring.post();
    helper.join();  // returns on its own, at the throw
    ASSERT_TRUE(ring.failure());
    EXPECT_THROW(std::rethrow_exception(ring.failure()), std::runtime_error);
    EXPECT_FALSE(ring.wait_complete(0, 2000us));
    // The parts after the failing one are still there for others.
    const auto p = ring.claim();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->index, 4u);
}

// On the pool, a helper returns when its task is cancelled (its caller gave
// up waiting, or the process is exiting), though the ring is neither closed
// nor stopped.
TEST(PartRing, AHelperOnThePoolReturnsWhenItsTaskIsCancelled) {
    PartRing ring;
    std::atomic<bool> serving{false};
    std::atomic<bool> returned{false};
    {
        zeb::pool::Pending helper = zeb::pool::start([&](zeb::pool::Scope& tasks) {
            tasks.spawn([&] {
                serving = true;
                ring.serve([](const PartRing::Part&) {});
                returned = true;
            });
        });
        while (!serving) std::this_thread::yield();
        std::this_thread::sleep_for(20ms);
        EXPECT_FALSE(returned.load());
        helper.abandon();
    }
    EXPECT_TRUE(returned.load());
}

// A waiter asleep past its spinning is woken by the last part's finish.
TEST(PartRing, WaitCompleteSeesTheLastPartFinishedByAnotherThread) {
    PartRing ring;
    ring.post();
    for (std::size_t i = 0; i + 1 < kParts; ++i) ring.finish(*ring.claim());
    const auto last = ring.claim();
    ASSERT_TRUE(last);
    std::thread finisher([&] {
        std::this_thread::sleep_for(5ms);
        ring.finish(*last);
    });
    EXPECT_TRUE(ring.wait_complete(0, 2000ms));
    finisher.join();
}

}  // namespace
