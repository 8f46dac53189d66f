// The random source of the structure search and the few draws it needs.
//
// The search must be reproducible bit for bit: a stored model is re-learned
// (and compared) across releases, so the generator, its seeding and the way
// every bounded or weighted draw consumes its outputs are fixed here rather
// than left to a library whose algorithms may change between versions.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace nupra::ml {

// Marsaglia's xorshift128 on four 32-bit words.
class XorShiftRng {
public:
    // Four all-zero words would make the generator stick at zero; they are
    // replaced by four 0x0BAD5EED words.
    XorShiftRng(std::uint32_t x, std::uint32_t y, std::uint32_t z, std::uint32_t w) noexcept;

    // The words are four successive PCG32 outputs of a 64-bit state that
    // starts at `seed`.
    static XorShiftRng seed_from_u64(std::uint64_t seed) noexcept;

    std::uint32_t next_u32() noexcept;
    // The first 32-bit output is the low half, the second the high half.
    std::uint64_t next_u64() noexcept;

    std::array<std::uint32_t, 4> words() const noexcept { return {x_, y_, z_, w_}; }

private:
    std::uint32_t x_, y_, z_, w_;
};

// Uniform draw in [0, bound), bound >= 1 (0 is an internal fault). A bound
// that fits 32 bits consumes 32-bit outputs, a larger one 64-bit outputs;
// draws are widened-multiplied by the bound and rejected while the low half
// falls into the biased zone.
std::size_t uniform_below(XorShiftRng& rng, std::size_t bound);

// Uniform draw in [0, total), total >= 1, from 64-bit outputs with the zone
// 2^64 - 1 - ((2^64 - total) mod total) (used by the weighted size draw).
std::uint64_t uniform_below_zone64(XorShiftRng& rng, std::uint64_t total);

// Draw of a dependency-set size in 0 .. m - 1 with weight(s) = m - s, the
// weight of `bumped` (when given; it must be below m) increased by 2. The
// weights are never materialised, so a large m costs no memory. m == 0 (no
// weights), an m whose total weight exceeds 64 bits (above 4e9) and a bumped
// size not below m are internal faults.
std::uint64_t draw_dependency_count(XorShiftRng& rng, std::uint64_t m,
                                    std::optional<std::uint64_t> bumped);

// The largest max_dependencies the search accepts. Its total weight
// m(m+1)/2 + 2 must fit 64 bits, and sizes from the number of parameters up
// all give the full parameter set: when that set has too many combinations,
// a draw succeeds only with a probability of about 2P/m, so a far larger m
// would make each proposal spin for seconds.
constexpr std::uint64_t max_supported_dependencies = 1'000'000ULL;

// Reservoir sampling of `amount` distinct positions of 0 .. population - 1:
// the reservoir starts as 0 .. amount - 1; each further position i replaces
// slot j = uniform_below(i + 1) when j < amount. With amount >= population
// the result is every position in order.
std::vector<std::size_t> reservoir_sample(XorShiftRng& rng, std::size_t population,
                                          std::size_t amount);

// Bernoulli acceptance with probability p in [0, 1): a 64-bit draw below
// floor(p * 2^64) accepts; when p * 2^64 rounds to 2^64 or more the result is
// true without a draw. A negative or NaN p is an internal fault.
bool bernoulli(XorShiftRng& rng, double p);

}  // namespace nupra::ml
