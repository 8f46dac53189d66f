// The search's random source: seeding, the raw outputs and every draw that
// consumes them must stay bit for bit the same so that learning reproduces.
#include "nupra/ml/rng.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "zebx/pure/panic.hpp"

namespace nupra::ml {
namespace {

TEST(XorShiftRng, SeedOneGivesTheKnownWordsAndOutputs) {
    XorShiftRng rng = XorShiftRng::seed_from_u64(1);
    const std::array<std::uint32_t, 4> words{0x721DD8EAU, 0x4E10265DU, 0xF83B9C89U, 0x2E78CE42U};
    EXPECT_EQ(rng.words(), words);
    EXPECT_EQ(rng.next_u32(), 0xB23E99EFU);
    EXPECT_EQ(rng.next_u32(), 0x7DD3633BU);
    EXPECT_EQ(rng.next_u32(), 0x592867DCU);
    EXPECT_EQ(rng.next_u32(), 0xB1CAB865U);

    XorShiftRng again = XorShiftRng::seed_from_u64(1);
    EXPECT_EQ(again.next_u64(), 0x7DD3633BB23E99EFULL);
}

TEST(XorShiftRng, AllZeroWordsAreReplaced) {
    XorShiftRng rng(0, 0, 0, 0);
    const std::array<std::uint32_t, 4> words{0x0BAD5EEDU, 0x0BAD5EEDU, 0x0BAD5EEDU, 0x0BAD5EEDU};
    EXPECT_EQ(rng.words(), words);
    EXPECT_NE(rng.next_u32(), 0U);
    // One non-zero word is kept as given.
    XorShiftRng one(0, 0, 0, 1);
    const std::array<std::uint32_t, 4> kept{0, 0, 0, 1};
    EXPECT_EQ(one.words(), kept);
}

TEST(XorShiftRng, StepFollowsTheRecurrence) {
    XorShiftRng rng(1, 2, 3, 4);
    std::uint32_t x = 1, y = 2, z = 3, w = 4;
    for (int i = 0; i < 100; ++i) {
        const std::uint32_t t = x ^ (x << 11);
        x = y;
        y = z;
        z = w;
        w = w ^ (w >> 19) ^ t ^ (t >> 8);
        ASSERT_EQ(rng.next_u32(), w) << i;
    }
}

// Reference for the 32-bit bounded draw, written the long way.
std::size_t reference_below32(XorShiftRng& rng, std::uint32_t b) {
    int lz = 0;
    while (lz < 32 && ((b << lz) & 0x80000000U) == 0) ++lz;
    const std::uint32_t zone = static_cast<std::uint32_t>(b << lz) - 1U;
    for (;;) {
        const std::uint64_t v = rng.next_u32();
        const std::uint64_t prod = v * b;
        if (static_cast<std::uint32_t>(prod & 0xFFFFFFFFU) <= zone) return prod >> 32;
    }
}

TEST(UniformBelow, MatchesTheLongHandDrawAndStaysInRange) {
    for (std::uint32_t b : {1U, 2U, 3U, 7U, 10U, 1000U, 0x80000000U, 0xFFFFFFFFU}) {
        XorShiftRng a = XorShiftRng::seed_from_u64(42);
        XorShiftRng r = XorShiftRng::seed_from_u64(42);
        for (int i = 0; i < 200; ++i) {
            const std::size_t got = uniform_below(a, b);
            ASSERT_LT(got, b);
            ASSERT_EQ(got, reference_below32(r, b)) << "bound " << b;
        }
        EXPECT_EQ(a.words(), r.words()) << "same outputs consumed for bound " << b;
    }
}

TEST(UniformBelow, ZoneRejectsEvenForABoundOfOne) {
    // Bound 1: the zone is 2^31 - 1, so the first output of seed 1
    // (0xB23E99EF) is rejected and the second (0x7DD3633B) accepted.
    XorShiftRng rng = XorShiftRng::seed_from_u64(1);
    EXPECT_EQ(uniform_below(rng, 1), 0U);
    XorShiftRng after = XorShiftRng::seed_from_u64(1);
    after.next_u32();
    after.next_u32();
    EXPECT_EQ(rng.words(), after.words());
    EXPECT_THROW(uniform_below(rng, 0), zeb::Panic);
}

TEST(UniformBelow, BoundsAbove32BitsUse64BitDraws) {
    const std::uint64_t bounds[] = {0x100000000ULL, 0x100000001ULL, 0xFFFFFFFFFFFFULL,
                                    0xFFFFFFFFFFFFFFFFULL};
    for (std::uint64_t b : bounds) {
        XorShiftRng a = XorShiftRng::seed_from_u64(9);
        XorShiftRng r = a;
        for (int i = 0; i < 100; ++i) {
            const std::size_t got = uniform_below(a, b);
            ASSERT_LT(got, b);
            int lz = 0;
            while (((b << lz) >> 63) == 0) ++lz;
            const std::uint64_t zone = (b << lz) - 1;
            std::uint64_t expected = 0;
            for (;;) {
                const unsigned __int128 prod = static_cast<unsigned __int128>(r.next_u64()) * b;
                if (static_cast<std::uint64_t>(prod) <= zone) {
                    expected = static_cast<std::uint64_t>(prod >> 64);
                    break;
                }
            }
            ASSERT_EQ(got, expected);
        }
        EXPECT_EQ(a.words(), r.words());
    }
}

TEST(UniformBelowZone64, HighHalfOfTheProduct) {
    XorShiftRng rng = XorShiftRng::seed_from_u64(1);
    const std::uint64_t first = 0x7DD3633BB23E99EFULL;
    // total 8 is a power of two: no draw is rejected, the result is the top 3 bits.
    EXPECT_EQ(uniform_below_zone64(rng, 8), first >> 61);
    for (std::uint64_t total : {1ULL, 3ULL, 8ULL, 1000ULL}) {
        for (int i = 0; i < 100; ++i) ASSERT_LT(uniform_below_zone64(rng, total), total);
    }
}

// Reference: the size draw with the weight list written out.
std::uint64_t reference_count(XorShiftRng& rng, std::uint64_t m, std::optional<std::uint64_t> k) {
    std::vector<std::uint64_t> weights;
    for (std::uint64_t s = 0; s < m; ++s) weights.push_back(m - s);
    if (k) weights[*k] += 2;
    std::uint64_t total = 0;
    std::vector<std::uint64_t> cumulative;
    for (auto w : weights) {
        total += w;
        cumulative.push_back(total);
    }
    cumulative.pop_back();
    const std::uint64_t u = uniform_below_zone64(rng, total);
    std::uint64_t s = 0;
    for (auto c : cumulative) s += c <= u ? 1 : 0;
    return s;
}

TEST(DrawDependencyCount, MatchesTheExplicitWeightList) {
    for (std::uint64_t m = 1; m <= 9; ++m) {
        std::vector<std::optional<std::uint64_t>> bumps{std::nullopt};
        for (std::uint64_t k = 0; k < m; ++k) bumps.emplace_back(k);
        for (auto k : bumps) {
            XorShiftRng a = XorShiftRng::seed_from_u64(m * 31 + (k ? *k : 99));
            XorShiftRng b = a;
            for (int i = 0; i < 300; ++i) {
                ASSERT_EQ(draw_dependency_count(a, m, k), reference_count(b, m, k))
                    << "m " << m << " draw " << i;
            }
        }
    }
}

TEST(DrawDependencyCount, WeightsThreeFourOneGiveTheirShares) {
    // max_dependencies 3 and a current size 1: weights 3, 4, 1 out of 8.
    XorShiftRng rng = XorShiftRng::seed_from_u64(7);
    std::map<std::uint64_t, int> seen;
    const int n = 80000;
    for (int i = 0; i < n; ++i) ++seen[draw_dependency_count(rng, 3, 1)];
    ASSERT_EQ(seen.size(), 3U);
    EXPECT_NEAR(seen[0] / double(n), 3.0 / 8, 0.01);
    EXPECT_NEAR(seen[1] / double(n), 4.0 / 8, 0.01);
    EXPECT_NEAR(seen[2] / double(n), 1.0 / 8, 0.01);
}

TEST(DrawDependencyCount, SizeBoundariesFollowTheCumulativeWeights) {
    // With weights 3, 4, 1 the cumulative weights searched are 3 and 7:
    // u in [0, 3) gives 0, [3, 7) gives 1, 7 gives 2. Find seeds whose first
    // accepted 64-bit draw lands on each u and compare.
    for (std::uint64_t seed = 0; seed < 64; ++seed) {
        XorShiftRng a = XorShiftRng::seed_from_u64(seed);
        XorShiftRng b = a;
        const std::uint64_t u = uniform_below_zone64(b, 8);
        const std::uint64_t expected = u < 3 ? 0 : (u < 7 ? 1 : 2);
        ASSERT_EQ(draw_dependency_count(a, 3, 1), expected) << "u " << u;
    }
}

TEST(DrawDependencyCount, FaultsWithoutWeightsOrForASizeWithoutWeight) {
    XorShiftRng rng = XorShiftRng::seed_from_u64(1);
    try {
        draw_dependency_count(rng, 0, std::nullopt);
        FAIL() << "no fault";
    } catch (const zeb::Panic& p) {
        EXPECT_EQ(p.text(), "Weights are correct");
    }
    EXPECT_THROW(draw_dependency_count(rng, 3, 3), zeb::Panic);
    // m = 1 has one size only.
    EXPECT_EQ(draw_dependency_count(rng, 1, std::nullopt), 0U);
    EXPECT_EQ(draw_dependency_count(rng, 1, 0), 0U);
    // A huge m works without a weight list.
    const std::uint64_t big = max_supported_dependencies;
    EXPECT_LT(draw_dependency_count(rng, big, big - 1), big);
}

TEST(ReservoirSample, SmallCases) {
    XorShiftRng rng = XorShiftRng::seed_from_u64(1);
    EXPECT_EQ(reservoir_sample(rng, 0, 0), std::vector<std::size_t>{});
    EXPECT_EQ(reservoir_sample(rng, 3, 3), (std::vector<std::size_t>{0, 1, 2}));
    EXPECT_EQ(reservoir_sample(rng, 3, 7), (std::vector<std::size_t>{0, 1, 2}));
    const auto before = rng.words();
    (void)reservoir_sample(rng, 3, 5);
    EXPECT_EQ(rng.words(), before) << "no draw when the reservoir takes everything";
}

TEST(ReservoirSample, FollowsTheReplacementRuleAndDrawsEvenForAnEmptySet) {
    for (std::size_t amount : {0U, 1U, 2U, 4U}) {
        XorShiftRng a = XorShiftRng::seed_from_u64(5 + amount);
        XorShiftRng b = a;
        const auto got = reservoir_sample(a, 10, amount);
        std::vector<std::size_t> expected;
        for (std::size_t i = 0; i < amount; ++i) expected.push_back(i);
        for (std::size_t i = amount; i < 10; ++i) {
            const std::size_t j = uniform_below(b, i + 1);
            if (j < amount) expected[j] = i;
        }
        EXPECT_EQ(got, expected);
        EXPECT_EQ(a.words(), b.words()) << "draws consumed for amount " << amount;
    }
}

TEST(ReservoirSample, PositionsAreDistinctAndRoughlyUniform) {
    XorShiftRng rng = XorShiftRng::seed_from_u64(3);
    std::vector<int> hits(6, 0);
    const int n = 30000;
    for (int i = 0; i < n; ++i) {
        auto s = reservoir_sample(rng, 6, 2);
        ASSERT_EQ(s.size(), 2U);
        ASSERT_NE(s[0], s[1]);
        for (auto p : s) ++hits.at(p);
    }
    for (int h : hits) EXPECT_NEAR(h / double(n), 2.0 / 6, 0.02);
}

TEST(Bernoulli, ThresholdAndEdges) {
    // The first 64-bit draw of seed 1 is 0x7DD3633BB23E99EF, a little below
    // 0.4915 * 2^64.
    const double first = 0x7DD3633BB23E99EFULL / 18446744073709551616.0;
    XorShiftRng a = XorShiftRng::seed_from_u64(1);
    EXPECT_TRUE(bernoulli(a, 0.5));
    XorShiftRng b = XorShiftRng::seed_from_u64(1);
    EXPECT_FALSE(bernoulli(b, first * 0.999));
    XorShiftRng c = XorShiftRng::seed_from_u64(1);
    EXPECT_TRUE(bernoulli(c, first * 1.001));

    // p = 0 still consumes a draw and always rejects.
    XorShiftRng zero = XorShiftRng::seed_from_u64(1);
    EXPECT_FALSE(bernoulli(zero, 0.0));
    XorShiftRng skipped = XorShiftRng::seed_from_u64(1);
    skipped.next_u64();
    EXPECT_EQ(zero.words(), skipped.words());

    // The largest double below 1 still draws (p * 2^64 stays below 2^64).
    XorShiftRng near_one = XorShiftRng::seed_from_u64(1);
    EXPECT_TRUE(bernoulli(near_one, 0.9999999999999999));
    EXPECT_EQ(near_one.words(), skipped.words());
    // p = 1 is accepted without a draw.
    XorShiftRng one = XorShiftRng::seed_from_u64(1);
    EXPECT_TRUE(bernoulli(one, 1.0));
    EXPECT_EQ(one.words(), XorShiftRng::seed_from_u64(1).words());

    XorShiftRng bad = XorShiftRng::seed_from_u64(1);
    EXPECT_THROW(bernoulli(bad, -0.1), zeb::Panic);
}

}  // namespace
}  // namespace nupra::ml
