#include "nupra/part_ring.hpp"

#include <thread>

#include "zebx/pure/panic.hpp"
#include "zebx/pure/pool.hpp"

namespace nupra {
namespace {

// A pool thread that finds nothing to claim spins this many times before it
// sleeps: the next batch is usually posted within microseconds.
constexpr int kClaimSpins = 2000;
// A sleeping pool thread looks again after this long even unwoken (a cancel
// of its task wakes nobody).
constexpr auto kSleepCheck = std::chrono::milliseconds(5);
// The fetching thread, waiting for a batch, spins this many times before it
// sleeps in short steps.
constexpr int kCompleteSpins = 4000;
constexpr auto kCompleteStep = std::chrono::microseconds(20);

void relax() noexcept { __builtin_ia32_pause(); }

}  // namespace

void PartRing::post() {
    const std::size_t first = posted_parts_.load(std::memory_order_relaxed);
    const std::size_t batch = first / kParts;
    Done& done = done_[batch % kSlots];
    if (batch >= kSlots && done.parts.load(std::memory_order_acquire) != kParts)
        zeb::panic("a batch was posted into the slot of a batch still counted");
    done.parts.store(0, std::memory_order_relaxed);
    // Sequentially consistent, as is the sleepers' count: a thread going to
    // sleep either is seen here, or sees the new parts itself.
    posted_parts_.store(first + kParts, std::memory_order_seq_cst);
    wake();
}

void PartRing::close() noexcept {
    closed_.store(true, std::memory_order_seq_cst);
    wake();
}

void PartRing::stop() noexcept {
    stopped_.store(true, std::memory_order_seq_cst);
    wake();
}

std::optional<PartRing::Part> PartRing::claim() noexcept {
    std::size_t n = next_part_.load(std::memory_order_relaxed);
    do {
        if (n >= posted_parts_.load(std::memory_order_acquire)) return std::nullopt;
    } while (!next_part_.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel, std::memory_order_relaxed));
    return Part{n / kParts, n % kParts};
}

void PartRing::finish(const Part& p) noexcept { done_[p.slot()].parts.fetch_add(1, std::memory_order_release); }

bool PartRing::complete(std::size_t batch) const noexcept {
    return done_[batch % kSlots].parts.load(std::memory_order_acquire) == kParts;
}

bool PartRing::wait_complete(std::size_t batch, std::chrono::microseconds slice) const {
    for (int i = 0; i < kCompleteSpins; ++i) {
        if (complete(batch)) return true;
        relax();
    }
    const auto until = std::chrono::steady_clock::now() + slice;
    while (!complete(batch)) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(kCompleteStep);
    }
    return true;
}

std::exception_ptr PartRing::failure() const noexcept {
    if (!failed_.load(std::memory_order_acquire)) return nullptr;
    std::lock_guard lock(mutex_);
    return failure_;
}

bool PartRing::claimable() const noexcept {
    return next_part_.load(std::memory_order_seq_cst) < posted_parts_.load(std::memory_order_seq_cst);
}

bool PartRing::stopping() const noexcept {
    return stopped_.load(std::memory_order_acquire) || zeb::pool::cancelling();
}

void PartRing::wait_for_work() {
    for (int i = 0; i < kClaimSpins; ++i) {
        if (claimable() || closed_.load(std::memory_order_acquire) || stopping()) return;
        relax();
    }
    std::unique_lock lock(mutex_);
    sleepers_.fetch_add(1, std::memory_order_seq_cst);
    while (!claimable() && !closed_.load(std::memory_order_seq_cst) && !stopping())
        posted_cv_.wait_for(lock, kSleepCheck);
    sleepers_.fetch_sub(1, std::memory_order_relaxed);
}

void PartRing::wake() noexcept {
    if (sleepers_.load(std::memory_order_seq_cst) == 0) return;
    std::lock_guard lock(mutex_);
    posted_cv_.notify_all();
}

void PartRing::fail(std::exception_ptr e) noexcept {
    {
        std::lock_guard lock(mutex_);
        if (!failure_) failure_ = std::move(e);
    }
    failed_.store(true, std::memory_order_release);
}

}  // namespace nupra
