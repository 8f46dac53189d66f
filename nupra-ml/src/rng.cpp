/*
 * Provides a xorshift128 generator seeded through a PCG step, and the random draws built on it:
 * unbiased bounded integers by multiply-and-reject, a weighted choice of dependency counts,
 * reservoir sampling and Bernoulli trials. Every draw takes the generator by reference and
 * advances its state, so results depend on the order of calls. A broken precondition ends in
 * zeb::panic.
 */
#include "nupra/ml/rng.hpp"

#include <bit>
#include <limits>

#include "zebx/pure/panic.hpp"

namespace nupra::ml {

namespace {

using u128 = unsigned __int128;

constexpr std::uint64_t pcg_multiplier = 0x5851F42D4C957F2DULL;
constexpr std::uint64_t pcg_increment = 0xA17654E46FBE17F3ULL;

// Advances a 64-bit LCG state in place, then applies the PCG XSH-RR output permutation. Successive
// calls on the same state give successive outputs.
std::uint32_t pcg32_next(std::uint64_t& state) noexcept {
    state = state * pcg_multiplier + pcg_increment;
    const auto xorshifted = static_cast<std::uint32_t>((state ^ (state >> 18)) >> 27);
    const auto rot = static_cast<int>(state >> 59);
    return std::rotr(xorshifted, rot);
}

}  // namespace

XorShiftRng::XorShiftRng(std::uint32_t x, std::uint32_t y, std::uint32_t z,
                         std::uint32_t w) noexcept
    : x_(x), y_(y), z_(z), w_(w) {
    // An all-zero xorshift state would produce zeros forever, so it is replaced with a fixed
    // nonzero word in all four slots.
    if ((x | y | z | w) == 0) {
        x_ = y_ = z_ = w_ = 0x0BAD5EEDU;
    }
}

// The four words are four successive outputs from the seed. A seed of 0 also works, because each
// LCG step adds the increment.
XorShiftRng XorShiftRng::seed_from_u64(std::uint64_t seed) noexcept {
    std::uint64_t state = seed;
    const std::uint32_t x = pcg32_next(state);
    const std::uint32_t y = pcg32_next(state);
    const std::uint32_t z = pcg32_next(state);
    const std::uint32_t w = pcg32_next(state);
    return XorShiftRng(x, y, z, w);
}

std::uint32_t XorShiftRng::next_u32() noexcept {
    const std::uint32_t t = x_ ^ (x_ << 11);
    x_ = y_;
    y_ = z_;
    z_ = w_;
    w_ = w_ ^ (w_ >> 19) ^ t ^ (t >> 8);
    return w_;
}

// The first 32-bit draw becomes the low half.
std::uint64_t XorShiftRng::next_u64() noexcept {
    const std::uint64_t lo = next_u32();
    const std::uint64_t hi = next_u32();
    return (hi << 32) | lo;
}

// The high word of draw·range is the result. Accepted low words are those up to zone, and zone + 1
// is range shifted so its top bit is set, which is a multiple of range, so each result has the
// same number of accepting draws. For bound 3, zone + 1 = 3·2^30, so a quarter of draws are
// rejected. Bounds that fit in 32 bits use one u32 draw each.
std::size_t uniform_below(XorShiftRng& rng, std::size_t bound) {
    if (bound == 0) zeb::panic("uniform draw below 0");
    if (bound <= std::numeric_limits<std::uint32_t>::max()) {
        const auto range = static_cast<std::uint32_t>(bound);
        const std::uint32_t zone = (range << std::countl_zero(range)) - 1U;
        for (;;) {
            const std::uint64_t product = std::uint64_t{rng.next_u32()} * range;
            if (static_cast<std::uint32_t>(product) <= zone) {
                return static_cast<std::size_t>(product >> 32);
            }
        }
    }
    const auto range = static_cast<std::uint64_t>(bound);
    const std::uint64_t zone = (range << std::countl_zero(range)) - 1U;
    for (;;) {
        const u128 product = u128{rng.next_u64()} * range;
        if (static_cast<std::uint64_t>(product) <= zone) {
            return static_cast<std::size_t>(product >> 64);
        }
    }
}

// This rejects exactly 2^64 mod total low words. For total 3 that is 1 value, so a rejection is
// almost never needed.
std::uint64_t uniform_below_zone64(XorShiftRng& rng, std::uint64_t total) {
    if (total == 0) zeb::panic("uniform draw below 0");
    // (2^64 - total) mod total, computed in 64-bit wrapping arithmetic.
    const std::uint64_t rejected = (std::uint64_t{0} - total) % total;
    const std::uint64_t zone = std::numeric_limits<std::uint64_t>::max() - rejected;
    for (;;) {
        const u128 product = u128{rng.next_u64()} * total;
        if (static_cast<std::uint64_t>(product) <= zone) {
            return static_cast<std::uint64_t>(product >> 64);
        }
    }
}

// Returns a size s in [0, m-1] with weight m - s, plus 2 for the bumped size. For m = 3 with no
// bump, the weights are 3,2,1 and the cumulative weights are 3,5,6. A u of 0..2 gives 0, a u of
// 3..4 gives 1, and a u of 5 gives 2. With bumped = 1, the total is 8 and size 1 has weight 4.
std::uint64_t draw_dependency_count(XorShiftRng& rng, std::uint64_t m,
                                    std::optional<std::uint64_t> bumped) {
    zeb::zeb_assert(m != 0, "Weights are correct");
    // Keeps the total weight m (m + 1) / 2 + 2 within 64 bits.
    constexpr std::uint64_t max_weights = 4'000'000'000ULL;
    if (m > max_weights) zeb::panic("max_dependencies beyond the weight range");
    if (bumped && *bumped >= m) zeb::panic("the bumped size has no weight");
    const std::uint64_t bump = bumped ? 2 : 0;
    // Weights m, m - 1, ..., 1: their sum is m (m + 1) / 2.
    const std::uint64_t total = static_cast<std::uint64_t>(u128{m} * (m + 1) / 2) + bump;
    const std::uint64_t u = uniform_below_zone64(rng, total);
    // Cumulative weight up to and including size s.
    const auto cumulative = [&](std::uint64_t s) -> u128 {
        // The cumulative weight is computed in 128 bits so that (s+1)·m cannot overflow before the
        // subtraction.
        u128 c = u128{s + 1} * m - u128{s} * (s + 1) / 2;
        if (bumped && *bumped <= s) c += 2;
        return c;
    };
    // The size is the number of cumulative weights cum(0) .. cum(m - 2) (the
    // last one, the total, excluded) that are not above u. They increase
    // strictly, so this is the first s whose cumulative weight exceeds u.
    std::uint64_t lo = 0;
    std::uint64_t hi = m - 1;
    while (lo < hi) {
        const std::uint64_t mid = lo + (hi - lo) / 2;
        if (cumulative(mid) > u) {
            hi = mid;
        } else {
            lo = mid + 1;
        }
    }
    return lo;
}

// Reservoir sampling: the first min(amount, population) indices fill the reservoir, and each later
// index i replaces slot j with probability amount/(i+1). The result holds distinct indices in no
// sorted order. When amount ≥ population, it is 0..population-1 with no draws taken. Otherwise one
// draw is taken per index from amount to population-1.
std::vector<std::size_t> reservoir_sample(XorShiftRng& rng, std::size_t population,
                                          std::size_t amount) {
    std::vector<std::size_t> reservoir;
    const std::size_t kept = amount < population ? amount : population;
    reservoir.reserve(kept);
    for (std::size_t i = 0; i < kept; ++i) reservoir.push_back(i);
    if (amount >= population) return reservoir;
    for (std::size_t i = amount; i < population; ++i) {
        const std::size_t j = uniform_below(rng, i + 1);
        if (j < amount) reservoir[j] = i;
    }
    return reservoir;
}

// A NaN p fails the test and panics. A p of 1 or more returns true without drawing. Otherwise a
// u64 draw is compared with floor(p·2^64); p = 0.25 gives a threshold of 2^62. A p of 0 still
// takes a draw and never returns true.
bool bernoulli(XorShiftRng& rng, double p) {
    if (!(p >= 0.0)) zeb::panic("acceptance probability is negative");
    constexpr double scale = 18446744073709551616.0;  // 2^64
    const double scaled = p * scale;
    if (scaled >= scale) return true;
    const auto threshold = static_cast<std::uint64_t>(scaled);
    return rng.next_u64() < threshold;
}

}  // namespace nupra::ml
