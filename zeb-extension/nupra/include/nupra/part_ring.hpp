// The parts of a few batches of rows, shared out between the thread that
// fetches the batches and the threads that count them. Free of the server.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <optional>

namespace nupra {

// Bytes kept between data written by different threads: two cache lines, as
// the processor may fetch lines in pairs.
inline constexpr std::size_t kThreadApart = 128;

// Batches are numbered from 0 in the order of their rows. The fetching thread
// posts them in that order; batch `b` lives in slot b % kSlots and is cut into
// kParts parts of consecutive rows. Any thread claims the posted parts in
// order, each part exactly once, and marks it done when it has counted it. A
// slot may be posted again once every part of its batch is done, so at most
// kSlots batches are in flight: the one counted, the ones fetched ahead.
//
// Pool threads run `serve`; the fetching thread posts, claims parts itself
// between two fetches and waits for batches to complete (polling, so that it
// can check for interrupts meanwhile).
class PartRing {
public:
    static constexpr std::size_t kSlots = 3;
    static constexpr std::size_t kParts = 16;

    struct Part {
        std::size_t batch;
        std::size_t index;  // within the batch, < kParts
        std::size_t slot() const noexcept { return batch % kSlots; }
    };

    PartRing() = default;
    PartRing(const PartRing&) = delete;
    PartRing& operator=(const PartRing&) = delete;

    // Fetching thread. Makes the parts of the next batch claimable. Its slot
    // must be free: the batch kSlots before it complete.
    void post();
    // Batches posted so far.
    std::size_t posted() const noexcept { return posted_parts_.load(std::memory_order_acquire) / kParts; }
    // No batch follows the ones posted: `serve` returns once none is left.
    void close() noexcept;
    // `serve` returns after the part it is counting, leaving the rest.
    void stop() noexcept;

    // Claims the first posted part that nobody has claimed; none when every
    // posted part is claimed.
    std::optional<Part> claim() noexcept;
    // Marks a claimed part done: whatever was written for it before is seen
    // by the thread that then finds its batch complete.
    void finish(const Part& p) noexcept;
    // Whether every part of posted batch `batch` is done.
    bool complete(std::size_t batch) const noexcept;
    // Waits up to `slice` for `complete(batch)` (spinning briefly, then
    // sleeping); returns it.
    bool wait_complete(std::size_t batch, std::chrono::microseconds slice) const;

    // Pool thread: claims parts and calls `count(part)` on each until the
    // ring is closed and no part is left, or it is stopped, or the calling
    // pool task is cancelled. Sleeps while there is nothing to claim. An
    // exception of `count` ends the loop and is kept (failure()); the part
    // it was counting is never done.
    template <class Count>
    void serve(Count&& count) noexcept {
        try {
            for (;;) {
                if (stopping()) return;
                const bool closed = closed_.load(std::memory_order_acquire);
                if (const std::optional<Part> p = claim()) {
                    count(*p);
                    finish(*p);
                    continue;
                }
                // Closed before the claim failed: nothing will be posted.
                if (closed) return;
                wait_for_work();
            }
        } catch (...) {
            fail(std::current_exception());
        }
    }

    // The exception that ended a pool thread's loop, or null.
    std::exception_ptr failure() const noexcept;

private:
    bool claimable() const noexcept;
    bool stopping() const noexcept;
    void wait_for_work();
    void wake() noexcept;
    void fail(std::exception_ptr e) noexcept;

    // Parts posted (batches * kParts) and the next part to claim; each on
    // lines of its own, as are the slots' counts of parts done.
    alignas(kThreadApart) std::atomic<std::size_t> posted_parts_{0};
    alignas(kThreadApart) std::atomic<std::size_t> next_part_{0};
    struct alignas(kThreadApart) Done {
        std::atomic<std::size_t> parts{0};
    };
    Done done_[kSlots];

    alignas(kThreadApart) std::atomic<bool> closed_{false};
    std::atomic<bool> stopped_{false};
    std::atomic<bool> failed_{false};
    std::atomic<unsigned> sleepers_{0};
    mutable std::mutex mutex_;
    std::condition_variable posted_cv_;
    std::exception_ptr failure_;  // under mutex_
};

}  // namespace nupra
