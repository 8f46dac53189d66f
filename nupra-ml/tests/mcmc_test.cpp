// The structure search and its random source. Seeding, the raw outputs and
// every draw that consumes them must stay bit for bit the same so that
// learning reproduces.
#include "nupra/ml/mcmc.hpp"

#include "nupra/ml/rng.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "nbc/testing/fake_record.hpp"
#include "zebx/pure/error.hpp"
#include "zebx/pure/panic.hpp"

namespace nupra::ml {
namespace {

// Seed 1 pins the four state words and the first four 32-bit outputs, so any change to seeding or
// to the step shows up here.
TEST(XorShiftRng, SeedOneGivesTheKnownWordsAndOutputs) {
    XorShiftRng rng = XorShiftRng::seed_from_u64(1);
    const std::array<std::uint32_t, 4> words{0x721DD8EAU, 0x4E10265DU, 0xF83B9C89U, 0x2E78CE42U};
    EXPECT_EQ(rng.words(), words);
    EXPECT_EQ(rng.next_u32(), 0xB23E99EFU);
    EXPECT_EQ(rng.next_u32(), 0x7DD3633BU);
    EXPECT_EQ(rng.next_u32(), 0x592867DCU);
    EXPECT_EQ(rng.next_u32(), 0xB1CAB865U);

    XorShiftRng again = XorShiftRng::seed_from_u64(1);
    // A 64-bit output joins two 32-bit outputs, with the first as the low half: 0xB23E99EF low and
    // 0x7DD3633B high.
    EXPECT_EQ(again.next_u64(), 0x7DD3633BB23E99EFULL);
}

TEST(XorShiftRng, AllZeroWordsAreReplaced) {
    // An all-zero xorshift state would output zero forever, so the constructor replaces it with a
    // fixed non-zero word in every position.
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
    // The constructor takes x, y, z, w in order. Each step shifts the words down one place and
    // returns the new w, which this loop recomputes by hand.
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
    // lz counts the leading zero bits of b. Shifting b left by lz puts its top bit at bit 31, and
    // zone is one below that. For b = 3: lz = 30, b << 30 = 0xC0000000, zone = 0xBFFFFFFF.
    int lz = 0;
    while (lz < 32 && ((b << lz) & 0x80000000U) == 0) ++lz;
    const std::uint32_t zone = static_cast<std::uint32_t>(b << lz) - 1U;
    for (;;) {
        // Widening to 64 bits keeps the full product of a 32-bit output and b.
        const std::uint64_t v = rng.next_u32();
        const std::uint64_t prod = v * b;
        // The high 32 bits of the product lie in [0, b). A low half above zone rejects the draw
        // and tries the next output, which keeps the results unbiased.
        if (static_cast<std::uint32_t>(prod & 0xFFFFFFFFU) <= zone) return prod >> 32;
    }
}

TEST(UniformBelow, MatchesTheLongHandDrawAndStaysInRange) {
    // The bounds cover 1, small odd and even values, the top bit alone and the largest 32-bit
    // value.
    for (std::uint32_t b : {1U, 2U, 3U, 7U, 10U, 1000U, 0x80000000U, 0xFFFFFFFFU}) {
        XorShiftRng a = XorShiftRng::seed_from_u64(42);
        XorShiftRng r = XorShiftRng::seed_from_u64(42);
        for (int i = 0; i < 200; ++i) {
            const std::size_t got = uniform_below(a, b);
            ASSERT_LT(got, b);
            ASSERT_EQ(got, reference_below32(r, b)) << "bound " << b;
        }
        // Rejected outputs count as well: both generators must end in the same state, so
        // uniform_below consumes exactly the outputs the reference does.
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
    // A bound of 0 has no valid result and faults.
    EXPECT_THROW(uniform_below(rng, 0), zeb::Panic);
}

TEST(UniformBelow, BoundsAbove32BitsUse64BitDraws) {
    // Bounds of 2^32 and above switch to 64-bit outputs, up to the largest 64-bit value.
    const std::uint64_t bounds[] = {0x100000000ULL, 0x100000001ULL, 0xFFFFFFFFFFFFULL,
                                    0xFFFFFFFFFFFFFFFFULL};
    for (std::uint64_t b : bounds) {
        XorShiftRng a = XorShiftRng::seed_from_u64(9);
        // The copy starts from the same state, so r replays a's outputs one for one.
        XorShiftRng r = a;
        for (int i = 0; i < 100; ++i) {
            const std::size_t got = uniform_below(a, b);
            ASSERT_LT(got, b);
            int lz = 0;
            while (((b << lz) >> 63) == 0) ++lz;
            const std::uint64_t zone = (b << lz) - 1;
            std::uint64_t expected = 0;
            for (;;) {
                // The 128-bit product keeps both halves: the low 64 bits are checked against zone
                // and the high 64 bits are the value.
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
    // Weights are m - s for each size s, so sizes run from m down to 1, and the bumped size k
    // gains 2. For m = 3 and k = 1 the weights are 3, 4 and 1, with a total of 8.
    std::vector<std::uint64_t> weights;
    for (std::uint64_t s = 0; s < m; ++s) weights.push_back(m - s);
    if (k) weights[*k] += 2;
    std::uint64_t total = 0;
    std::vector<std::uint64_t> cumulative;
    for (auto w : weights) {
        total += w;
        cumulative.push_back(total);
    }
    // The last cumulative weight equals the total, and u is always below the total, so it never
    // counts and can be dropped.
    cumulative.pop_back();
    // One 64-bit zone draw decides the size. The size is how many cumulative weights are at or
    // below u: with cumulative weights 3 and 7, u = 7 gives 2.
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
                // The draws must agree at every step of 300, so both sides must also consume the
                // same outputs each time.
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
    // Here m = 3 and the current size is 1, which gives the weights 3, 4, 1 named above.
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
        // The copy b predicts the outcome from the same first accepted draw that a will use.
        const std::uint64_t expected = u < 3 ? 0 : (u < 7 ? 1 : 2);
        ASSERT_EQ(draw_dependency_count(a, 3, 1), expected) << "u " << u;
    }
}

TEST(DrawDependencyCount, FaultsWithoutWeightsOrForASizeWithoutWeight) {
    XorShiftRng rng = XorShiftRng::seed_from_u64(1);
    try {
        // m = 0 leaves no sizes and so no weights; the fault text is checked exactly.
        draw_dependency_count(rng, 0, std::nullopt);
        FAIL() << "no fault";
    } catch (const zeb::Panic& p) {
        EXPECT_EQ(p.text(), "Weights are correct");
    }
    // With m = 3 the sizes run from 0 to 2, so a current size of 3 has no weight and faults.
    EXPECT_THROW(draw_dependency_count(rng, 3, 3), zeb::Panic);
    // m = 1 has one size only.
    EXPECT_EQ(draw_dependency_count(rng, 1, std::nullopt), 0U);
    EXPECT_EQ(draw_dependency_count(rng, 1, 0), 0U);
    // A huge m works without a weight list.
    const std::uint64_t big = 4'000'000'000ULL;
    // For m = 4'000'000'000 the total weight is about m * (m + 1) / 2 ≈ 8e18, which still fits in
    // 64 bits. m = big + 1 without a bump faults, while big itself is accepted.
    EXPECT_LT(draw_dependency_count(rng, big, big - 1), big);
    EXPECT_THROW(draw_dependency_count(rng, big + 1, std::nullopt), zeb::Panic);
}

TEST(ReservoirSample, SmallCases) {
    XorShiftRng rng = XorShiftRng::seed_from_u64(1);
    // The second argument is the number of positions and the third is how many to take. When the
    // count to take is at least the number of positions, every position comes back in order.
    EXPECT_EQ(reservoir_sample(rng, 0, 0), std::vector<std::size_t>{});
    EXPECT_EQ(reservoir_sample(rng, 3, 3), (std::vector<std::size_t>{0, 1, 2}));
    EXPECT_EQ(reservoir_sample(rng, 3, 7), (std::vector<std::size_t>{0, 1, 2}));
    const auto before = rng.words();
    (void)reservoir_sample(rng, 3, 5);
    // In that case no output is consumed.
    EXPECT_EQ(rng.words(), before) << "no draw when the reservoir takes everything";
}

TEST(ReservoirSample, FollowsTheReplacementRuleAndDrawsEvenForAnEmptySet) {
    for (std::size_t amount : {0U, 1U, 2U, 4U}) {
        XorShiftRng a = XorShiftRng::seed_from_u64(5 + amount);
        XorShiftRng b = a;
        const auto got = reservoir_sample(a, 10, amount);
        std::vector<std::size_t> expected;
        for (std::size_t i = 0; i < amount; ++i) expected.push_back(i);
        // Each later position i draws j in [0, i]. A j inside the reservoir replaces that slot, so
        // with amount 0 all ten draws still happen and change nothing.
        for (std::size_t i = amount; i < 10; ++i) {
            const std::size_t j = uniform_below(b, i + 1);
            if (j < amount) expected[j] = i;
        }
        EXPECT_EQ(got, expected);
        // The draws consumed must match the reference for every amount, including 0.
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
    // Each of the 6 positions should appear in about 2 of every 6 samples, checked within 0.02.
    for (int h : hits) EXPECT_NEAR(h / double(n), 2.0 / 6, 0.02);
}

TEST(Bernoulli, ThresholdAndEdges) {
    // The first 64-bit draw of seed 1 is 0x7DD3633BB23E99EF, a little below
    // 0.4915 * 2^64.
    const double first = 0x7DD3633BB23E99EFULL / 18446744073709551616.0;
    XorShiftRng a = XorShiftRng::seed_from_u64(1);
    // A draw is accepted when it falls below p * 2^64. The first draw is about 0.4915 * 2^64, so p
    // = 0.5 accepts it, 0.999 of it rejects it and 1.001 of it accepts it.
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
    // A negative probability faults.
    EXPECT_THROW(bernoulli(bad, -0.1), zeb::Panic);
}

// ---------------------------------------------------------------------------
// The search

using TestRecord = nbc::testing::ValuesFirstRecord;

// This is the smallest solution type for TopSolutions: a score to rank by and a tag to tell equal
// scores apart.
struct Solution {
    double score;
    int tag;
};

// Flattening the kept solutions into (score, tag) pairs lets them be compared in order.
std::vector<std::pair<double, int>> contents(const TopSolutions<Solution>& top) {
    std::vector<std::pair<double, int>> out;
    for (const auto& s : top.solutions()) out.emplace_back(s.score, s.tag);
    return out;
}

TEST(TopSolutions, KeepsTheBestInDescendingOrder) {
    struct Case {
        const char* name;
        std::size_t capacity;
        std::vector<Solution> offered;
        std::vector<std::pair<double, int>> kept;
    };
    const double nan = std::nan("");
    // Trace of "equal goes before the last equal": offering 1 gives [1]; 2 goes before 1, giving
    // [2, 1]; 3 goes before 1, giving [2, 3, 1]. In the full middle case, 0.5 tag 4 goes before
    // tag 2, which makes four entries, and the lowest (0.1) is dropped.
    const std::vector<Case> cases{
        {"capacity 1 keeps the highest", 1, {{0.5, 1}, {0.7, 2}, {0.6, 3}}, {{0.7, 2}}},
        {"capacity 1: equal score replaces", 1, {{0.5, 1}, {0.5, 2}}, {{0.5, 2}}},
        {"capacity 1: lower dropped", 1, {{0.5, 1}, {0.4, 2}}, {{0.5, 1}}},
        {"sorted descending", 3, {{0.2, 1}, {0.9, 2}, {0.5, 3}}, {{0.9, 2}, {0.5, 3}, {0.2, 1}}},
        {"full list drops its lowest", 2, {{0.2, 1}, {0.9, 2}, {0.5, 3}}, {{0.9, 2}, {0.5, 3}}},
        {"below a full list is dropped", 2, {{0.9, 1}, {0.5, 2}, {0.1, 3}}, {{0.9, 1}, {0.5, 2}}},
        // An equal score goes just before the last kept solution of that score.
        {"equal goes before the last equal", 4, {{0.5, 1}, {0.5, 2}, {0.5, 3}}, {{0.5, 2}, {0.5, 3}, {0.5, 1}}},
        {"equal to the lowest of a full list replaces it", 2, {{0.9, 1}, {0.5, 2}, {0.5, 3}},
         {{0.9, 1}, {0.5, 3}}},
        {"equal in the middle of a full list", 3, {{0.9, 1}, {0.5, 2}, {0.1, 3}, {0.5, 4}},
         {{0.9, 1}, {0.5, 4}, {0.5, 2}}},
        {"capacity 0 keeps nothing", 0, {{0.5, 1}}, {}},
        // Total order: NaN above +inf, -0 below +0.
        {"NaN ranks highest", 2, {{1.0, 1}, {nan, 2}, {0.5, 3}}, {{nan, 2}, {1.0, 1}}},
        {"-0 below +0", 2, {{0.0, 1}, {-0.0, 2}}, {{0.0, 1}, {-0.0, 2}}},
    };
    for (const auto& c : cases) {
        TopSolutions<Solution> top(c.capacity);
        for (const auto& s : c.offered) top.add(s);
        const auto got = contents(top);
        ASSERT_EQ(got.size(), c.kept.size()) << c.name;
        for (std::size_t i = 0; i < got.size(); ++i) {
            // Comparing bit patterns lets NaN match NaN and tells -0 from +0; a plain == would
            // fail on NaN and treat the two zeros as one.
            EXPECT_EQ(std::bit_cast<std::uint64_t>(got[i].first), std::bit_cast<std::uint64_t>(c.kept[i].first))
                << c.name << " at " << i;
            EXPECT_EQ(got[i].second, c.kept[i].second) << c.name << " at " << i;
        }
    }
}

// Samples over 4 parameters (2, 3, 2 and 4 values) and 2 hypotheses:
// hypothesis 0 is parameter 1 == 2, hypothesis 1 is parameter 0 XOR
// parameter 2, with a little noise.
std::vector<TestRecord> make_samples(std::size_t n) {
    std::vector<TestRecord> out;
    XorShiftRng rng = XorShiftRng::seed_from_u64(1234);
    for (std::size_t i = 0; i < n; ++i) {
        // The draws come in a fixed order from a fixed seed, so the same n always gives the same
        // samples. Noise is true about one time in ten.
        const std::size_t a = uniform_below(rng, 2);
        const std::size_t b = uniform_below(rng, 3);
        const std::size_t c = uniform_below(rng, 2);
        const std::size_t d = uniform_below(rng, 4);
        const bool noise = uniform_below(rng, 10) == 0;
        // Every parameter and hypothesis is present. Noise flips only hypothesis 0.
        out.emplace_back(std::vector<std::optional<std::size_t>>{a, b, c, d},
                         std::vector<std::optional<bool>>{(b == 2) != noise, (a != c)});
    }
    return out;
}

// These are the radices of the four parameters. Tests also use them to check table sizes, for
// example deps {1, 3} give 3 * 4 = 12.
const std::vector<std::size_t> kCounts{2, 3, 2, 4};

template <class Phase>
void feed(Phase& phase, const std::vector<TestRecord>& samples) {
    // A failed ASSERT returns only from this helper, so the caller goes on with a partly fed
    // phase.
    for (const auto& r : samples) ASSERT_TRUE(phase.process_measurement(r).ok());
}

// The driver's sequence: builder, two passes, then per iteration a proposal
// and two passes; returns the scores returned by each iteration.
std::vector<double> run_iterations(McmcLearning& search, XorShiftRng& rng,
                                   const std::vector<TestRecord>& samples, int iterations) {
    // Each iteration: tick_fsm draws a proposal, phase 1 takes every sample, done() turns it into
    // phase 2, which takes every sample again, and done(rng) decides acceptance and returns the
    // mean score. Each done() consumes its phase.
    std::vector<double> means;
    for (int i = 0; i < iterations; ++i) {
        auto p1 = search.tick_fsm(rng);
        EXPECT_TRUE(p1.ok());
        // If a proposal cannot be made, the scores gathered so far are returned.
        if (!p1.ok()) return means;
        feed(*p1, samples);
        LearningPhase2 p2 = std::move(*p1).done();
        feed(p2, samples);
        means.push_back(std::move(p2).done(rng));
    }
    return means;
}

McmcLearning start(McmcBuilderPhase1 b1, const std::vector<TestRecord>& samples) {
    // The builder also needs two full passes over the samples before a search exists.
    feed(b1, samples);
    McmcBuilderPhase2 b2 = std::move(b1).done();
    feed(b2, samples);
    return std::move(b2).done(1);
}

struct RunResult {
    std::vector<double> means;
    std::optional<BestSolution> best;
};

RunResult run_search(const std::vector<TestRecord>& samples, std::uint64_t seed, std::uint64_t m,
                     std::uint64_t v, int iterations) {
    // One generator serves both the builder and every iteration, so the seed fixes the whole run.
    XorShiftRng rng = XorShiftRng::seed_from_u64(seed);
    // The third argument, 2, equals the number of hypotheses in each sample. m is max_dependencies
    // and v is max_variants, matching the settings errors checked below.
    auto b1 = McmcLearning::builder(rng, VariablesData(kCounts), 2, m, v);
    EXPECT_TRUE(b1.ok());
    McmcLearning search = start(std::move(*b1), samples);
    RunResult out;
    out.means = run_iterations(search, rng, samples, iterations);
    // into_best_solution consumes the search, so nothing may use it afterwards.
    out.best = std::move(search).into_best_solution();
    return out;
}

TEST(McmcSearch, SameSeedSameResult) {
    const auto samples = make_samples(300);
    const RunResult a = run_search(samples, 1, 4, 50000, 25);
    const RunResult b = run_search(samples, 1, 4, 50000, 25);
    ASSERT_TRUE(a.best.has_value());
    ASSERT_TRUE(b.best.has_value());
    // Equal seeds must give equal score sequences, models and scores, bit for bit.
    EXPECT_EQ(a.means, b.means);
    EXPECT_EQ(a.best->model, b.best->model);
    EXPECT_EQ(a.best->score, b.best->score);
    // The search finds hypothesis 0's cause and a structure for the XOR.
    EXPECT_EQ(a.best->model.variables_data().counts(), kCounts);
    const auto& deps0 = a.best->model.hypotheses_models()[0].dependencies;
    // Parameter 1 drives hypothesis 0, so it must appear among hypothesis 0's dependencies.
    EXPECT_NE(std::find(deps0.begin(), deps0.end(), 1U), deps0.end());
    EXPECT_GT(a.best->score, 0.7);

    const RunResult other = run_search(samples, 2, 4, 50000, 25);
    // A different seed has to take a different path.
    EXPECT_NE(a.means, other.means);
}

TEST(McmcSearch, ProposalsRespectTheLimits) {
    const auto samples = make_samples(20);
    for (std::uint64_t m : {1ULL, 2ULL, 3ULL, 7ULL}) {
        for (std::uint64_t v : {1ULL, 4ULL, 6ULL, 50000ULL}) {
            XorShiftRng rng = XorShiftRng::seed_from_u64(m * 100 + v);
            auto b1 = McmcLearning::builder(rng, VariablesData(kCounts), 2, m, v);
            ASSERT_TRUE(b1.ok());
            McmcLearning search = start(std::move(*b1), samples);
            for (int i = 0; i < 30; ++i) {
                auto p1 = search.tick_fsm(rng);
                ASSERT_TRUE(p1.ok());
                for (const auto& info : p1->point().model().hypotheses_models()) {
                    const auto& deps = info.dependencies;
                    // max_dependencies m allows at most m - 1 dependencies per hypothesis.
                    EXPECT_LT(deps.size(), m);
                    // No dependency may repeat.
                    EXPECT_EQ(std::set<std::size_t>(deps.begin(), deps.end()).size(), deps.size());
                    std::uint64_t product = 1;
                    for (auto d : deps) {
                        ASSERT_LT(d, kCounts.size());
                        product *= kCounts[d];
                    }
                    // The product of the chosen radices must stay within max_variants, and the
                    // table holds exactly one entry per combination.
                    EXPECT_LE(product, v);
                    EXPECT_EQ(info.model.data_table.size(), product);
                }
                feed(*p1, samples);
                LearningPhase2 p2 = std::move(*p1).done();
                feed(p2, samples);
                (void)std::move(p2).done(rng);
            }
        }
    }
}

TEST(McmcSearch, MaxDependenciesOneScoresEveryHypothesisByItsFrequency) {
    const auto samples = make_samples(200);
    double q[2] = {0, 0};
    for (const auto& r : samples) {
        for (int h = 0; h < 2; ++h) q[h] += *r.get_hypothesis(h) ? 1.0 : 0.0;
    }
    double expected_mean = 0;
    for (double& x : q) {
        x /= 200.0;
        // With no dependencies, the single entry equals q, the share of true samples. A true
        // sample gets q and a false one 1 - q, so the mean score is q * q + (1 - q) * (1 - q); q =
        // 0.5 gives 0.5. expected_mean averages this over the two hypotheses.
        expected_mean += (x * x + (1 - x) * (1 - x)) / 2;
    }
    XorShiftRng rng = XorShiftRng::seed_from_u64(1);
    // With max_dependencies 1 every structure is empty, so each table has a single entry.
    auto b1 = McmcLearning::builder(rng, VariablesData(kCounts), 2, 1, 50000);
    ASSERT_TRUE(b1.ok());
    for (const auto& info : b1->point().model().hypotheses_models()) {
        EXPECT_TRUE(info.dependencies.empty());
        EXPECT_EQ(info.model.data_table.size(), 1U);
    }
    McmcLearning search = start(std::move(*b1), samples);
    for (int h = 0; h < 2; ++h) {
        EXPECT_NEAR(search.hypotheses()[h].current.score, q[h] * q[h] + (1 - q[h]) * (1 - q[h]), 1e-12);
        // The builder's starting score is not offered to the top list.
        EXPECT_TRUE(search.hypotheses()[h].top.solutions().empty());
    }
    const auto means = run_iterations(search, rng, samples, 5);
    // Every proposal is the same empty structure, so each iteration's mean equals expected_mean.
    for (double mean : means) EXPECT_NEAR(mean, expected_mean, 1e-12);
    for (int h = 0; h < 2; ++h) {
        // Ratio 1 every time: each proposal was offered and replaced the kept one.
        ASSERT_EQ(search.hypotheses()[h].top.solutions().size(), 1U);
    }
    auto best = std::move(search).into_best_solution();
    ASSERT_TRUE(best.has_value());
    EXPECT_NEAR(best->score, expected_mean, 1e-12);
    for (const auto& info : best->model.hypotheses_models()) EXPECT_TRUE(info.dependencies.empty());
}

TEST(McmcSearch, NoSamplesGiveNanScoresThatAreAlwaysAccepted) {
    const std::vector<TestRecord> none;
    // With no samples each score is 0 / 0 = NaN, and a NaN ratio is accepted.
    const RunResult r = run_search(none, 1, 3, 50000, 4);
    ASSERT_EQ(r.means.size(), 4U);
    for (double m : r.means) EXPECT_TRUE(std::isnan(m));
    ASSERT_TRUE(r.best.has_value());
    EXPECT_TRUE(std::isnan(r.best->score));
    for (const auto& info : r.best->model.hypotheses_models()) {
        // No counts were gathered, so every entry stays unobserved.
        for (const auto& e : info.model.data_table.entries()) EXPECT_TRUE(e.is_unobserved());
    }
}

TEST(McmcSearch, NoIterationMeansNoBestSolution) {
    const auto samples = make_samples(10);
    const RunResult r = run_search(samples, 1, 3, 50000, 0);
    // With no iterations the top lists stay empty, so there is no best solution.
    EXPECT_FALSE(r.best.has_value());
}

// A search whose hypothesis 0 has the given current score, built by hand.
McmcLearning search_with_score(double current) {
    // The search has one hypothesis with no dependencies, a one-entry table, a top list of
    // capacity 1 and the given current score.
    const VariablesData vars({2});
    TrainedHypothesisInfo info(HypothesisModel<Trained>{DataTable<FloatProbability>(std::vector<FloatProbability>{FloatProbability(0.5)})}, {});
    std::vector<McmcLearning::HypothesisState> states;
    states.push_back({TopSolutions<HypothesisSolution>(1), HypothesisSolution{info, current}});
    return McmcLearning(std::move(states), std::make_shared<const VariablesData>(vars), 2, 50000);
}

PointScores proposal_scoring(double sum, std::uint64_t samples, std::vector<std::size_t> deps) {
    // The single variable has 2 values, so one dependency gives 2 entries and none gives 1.
    const std::size_t entries = deps.empty() ? 1 : 2;
    TrainedHypothesisInfo info(HypothesisModel<Trained>{DataTable<FloatProbability>(
                                   std::vector<FloatProbability>(entries, FloatProbability(0.25)))},
                               std::move(deps));
    // The proposal's score is sum divided by samples: 6.0 over 10 gives 0.6.
    PointScores s;
    s.infos.push_back(std::move(info));
    s.sums.push_back(sum);
    s.samples = samples;
    return s;
}

TEST(McmcAcceptance, RatioDecidesAcceptance) {
    // Ratio 1: accepted and offered, replacing an equal-scored kept one.
    {
        McmcLearning s = search_with_score(0.6);
        XorShiftRng rng = XorShiftRng::seed_from_u64(1);
        // 0.6 over 0.6 is ratio 1, so the proposal is accepted and offered to the top list. The
        // next proposal has an equal score, so it replaces the kept one.
        EXPECT_DOUBLE_EQ(s.accept(proposal_scoring(6.0, 10, {0}), rng), 0.6);
        EXPECT_EQ(s.accept(proposal_scoring(6.0, 10, {}), rng), 0.6);
        ASSERT_EQ(s.hypotheses()[0].top.solutions().size(), 1U);
        EXPECT_TRUE(s.hypotheses()[0].top.solutions()[0].info.dependencies.empty());
        EXPECT_TRUE(s.hypotheses()[0].current.info.dependencies.empty());
        // A ratio of at least 1 is accepted without drawing.
        EXPECT_EQ(rng.words(), XorShiftRng::seed_from_u64(1).words()) << "no draw for r >= 1";
    }
    // Ratio 0.5: decided by one Bernoulli draw, never offered to the top list.
    for (std::uint64_t seed = 1; seed < 40; ++seed) {
        // The proposal scores 0.4 against a current 0.8, a ratio of 0.5, so a single
        // bernoulli(0.5) decides. The returned mean is 0.4 if accepted and 0.8 if not.
        McmcLearning s = search_with_score(0.8);
        XorShiftRng rng = XorShiftRng::seed_from_u64(seed);
        XorShiftRng copy = rng;
        const bool expected = bernoulli(copy, 0.5);
        const double mean = s.accept(proposal_scoring(4.0, 10, {0}), rng);
        EXPECT_EQ(rng.words(), copy.words());
        // A ratio below 1 never reaches the top list, even when accepted.
        EXPECT_TRUE(s.hypotheses()[0].top.solutions().empty());
        EXPECT_EQ(s.hypotheses()[0].current.info.dependencies.size(), expected ? 1U : 0U);
        EXPECT_DOUBLE_EQ(mean, expected ? 0.4 : 0.8);
    }
    // Current score 0: the ratio is infinite (or NaN for 0 / 0): accepted.
    for (double sum : {0.0, 3.0}) {
        // Over a current score of 0, sum 0 gives 0 / 0 and sum 3 gives 0.3 / 0. Both are accepted
        // and offered.
        McmcLearning s = search_with_score(0.0);
        XorShiftRng rng = XorShiftRng::seed_from_u64(1);
        (void)s.accept(proposal_scoring(sum, 10, {0}), rng);
        EXPECT_EQ(s.hypotheses()[0].top.solutions().size(), 1U);
        EXPECT_EQ(s.hypotheses()[0].current.info.dependencies.size(), 1U);
    }
    // A negative ratio cannot come from scores; it is a fault.
    {
        McmcLearning s = search_with_score(-1.0);
        XorShiftRng rng = XorShiftRng::seed_from_u64(1);
        // The proposal scores 0.5 against a current -1, a ratio of -0.5, which faults.
        EXPECT_THROW((void)s.accept(proposal_scoring(5.0, 10, {0}), rng), zeb::Panic);
    }
}

TEST(McmcScoring, FailuresOfTheScoringPass) {
    XorShiftRng rng = XorShiftRng::seed_from_u64(1);
    auto b1 = McmcLearning::builder(rng, VariablesData({2, 2}), 2, 1, 50000);
    ASSERT_TRUE(b1.ok());
    // Phase 1 receives no records before done().
    McmcBuilderPhase2 b2 = std::move(*b1).done();
    auto missing = b2.process_measurement(TestRecord({0, 0}, {true, std::nullopt}));
    ASSERT_FALSE(missing.ok());
    // The second hypothesis is absent, so the error names hypothesis 1.
    EXPECT_EQ(missing.error(), model::ProcessingError(model::HypothesisNotFound{1}));

    // A stored structure that depends on parameter 1: a record without it
    // fails to score.
    const VariablesData vars({2, 2});
    std::vector<TrainedHypothesisInfo> infos;
    infos.emplace_back(HypothesisModel<Trained>{DataTable<FloatProbability>(
                           std::vector<FloatProbability>(2, FloatProbability::unobserved()))},
                       std::vector<std::size_t>{1});
    // The stored model has one hypothesis that depends on parameter 1, with two unobserved
    // entries.
    const TrainedModel stored(std::move(infos), vars);
    auto s1 = McmcLearning::builder_with_model(stored, vars, 5, 50000);
    ASSERT_TRUE(s1.ok());
    McmcBuilderPhase2 s2 = std::move(*s1).done();
    // Parameter 1 is missing, so scoring fails with the hypothesis error wrapping the parameter
    // error.
    auto no_param = s2.process_measurement(TestRecord({0, std::nullopt}, {true}));
    ASSERT_FALSE(no_param.ok());
    EXPECT_EQ(zeb::chain_of_causes(no_param.error()),
              "Hypothesis #0 processing error\nCaused by:\n  -> Parameter #1 not found");
    // Unobserved combinations score 0.5.
    ASSERT_TRUE(s2.process_measurement(TestRecord({0, 1}, {false})).ok());
    McmcLearning search = std::move(s2).done(1);
    EXPECT_EQ(search.hypotheses()[0].current.score, 0.5);
}

TEST(McmcBuilder, ContinuesFromAStoredStructure) {
    const auto samples = make_samples(100);
    const VariablesData vars(kCounts);
    std::vector<TrainedHypothesisInfo> infos;
    // Stored tables are discarded; only the dependency lists count.
    infos.emplace_back(HypothesisModel<Trained>{DataTable<FloatProbability>(std::vector<FloatProbability>{FloatProbability(0.9)})},
                       std::vector<std::size_t>{1, 3});
    infos.emplace_back(HypothesisModel<Trained>{DataTable<FloatProbability>(std::vector<FloatProbability>{})}, std::vector<std::size_t>{});
    const TrainedModel stored(std::move(infos), vars);
    // from_model keeps only the dependency lists of the stored model.
    EXPECT_EQ(McmcPoint::from_model(stored).dependencies,
              (std::vector<std::vector<std::size_t>>{{1, 3}, {}}));

    // With m = 3, the stored lists of size 2 and 0 both fit below the limit.
    auto b1 = McmcLearning::builder_with_model(stored, vars, 3, 50000);
    ASSERT_TRUE(b1.ok());
    const auto& learning = b1->point().model().hypotheses_models();
    EXPECT_EQ(learning[0].dependencies, (std::vector<std::size_t>{1, 3}));
    // The dependencies {1, 3} give 3 * 4 = 12 entries; the empty list gives 1.
    EXPECT_EQ(learning[0].model.data_table.size(), 12U);
    EXPECT_EQ(learning[1].model.data_table.size(), 1U);
    McmcLearning search = start(std::move(*b1), samples);
    XorShiftRng rng = XorShiftRng::seed_from_u64(1);
    (void)run_iterations(search, rng, samples, 9);
}

TEST(McmcBuilder, RefusesSettingsItCannotWorkWith) {
    const VariablesData vars({2, 3});
    std::vector<TrainedHypothesisInfo> infos;
    infos.emplace_back(HypothesisModel<Trained>{DataTable<FloatProbability>(std::vector<FloatProbability>{})}, std::vector<std::size_t>{});
    infos.emplace_back(HypothesisModel<Trained>{DataTable<FloatProbability>(std::vector<FloatProbability>{})}, std::vector<std::size_t>{0, 1});
    const TrainedModel stored(std::move(infos), vars);
    XorShiftRng rng = XorShiftRng::seed_from_u64(1);

    struct Case {
        const char* name;
        std::uint64_t m;
        std::uint64_t v;
        std::optional<mcmc::SettingsError> with_model;  // nothing: accepted
        std::optional<mcmc::SettingsError> fresh;
        const char* message;
    };
    // Only builder_with_model checks the stored lists: a stored size must stay below m.
    // TooManyDependencies holds the hypothesis, its size and m, so {1, 2, 2} reads as hypothesis
    // 1, 2 dependencies, m 2. The limits on m and v fault in both builders.
    const std::vector<Case> cases{
        {"stored size equals max_dependencies", 2, 50000, mcmc::SettingsError(mcmc::TooManyDependencies{1, 2, 2}),
         std::nullopt, "Hypothesis #1 of the stored model has 2 dependencies, but max_dependencies 2 allows at most 1"},
        {"stored size above max_dependencies", 1, 50000, mcmc::SettingsError(mcmc::TooManyDependencies{1, 2, 1}),
         std::nullopt, nullptr},
        {"stored size fits", 3, 50000, std::nullopt, std::nullopt, nullptr},
        {"max_variants 0", 3, 0, mcmc::SettingsError(mcmc::NoVariantsAllowed{}),
         mcmc::SettingsError(mcmc::NoVariantsAllowed{}), "max_variants must be at least 1"},
        {"max_dependencies too large", max_supported_dependencies + 1, 50000,
         mcmc::SettingsError(mcmc::MaxDependenciesTooLarge{max_supported_dependencies + 1}),
         mcmc::SettingsError(mcmc::MaxDependenciesTooLarge{max_supported_dependencies + 1}),
         "max_dependencies 1000001 is too large, at most 1000000 is supported"},
    };
    for (const auto& c : cases) {
        auto w = McmcLearning::builder_with_model(stored, vars, c.m, c.v);
        // A builder succeeds exactly when no error is expected.
        EXPECT_EQ(w.ok(), !c.with_model.has_value()) << c.name;
        if (!w.ok() && c.with_model) {
            EXPECT_EQ(w.error(), *c.with_model) << c.name;
            if (c.message != nullptr) {
                EXPECT_EQ(w.error().message(), c.message) << c.name;
            }
        }
        // The fresh builder uses the same m and v with two hypotheses.
        auto f = McmcLearning::builder(rng, vars, 2, c.m, c.v);
        EXPECT_EQ(f.ok(), !c.fresh.has_value()) << c.name;
        if (!f.ok() && c.fresh) {
            EXPECT_EQ(f.error(), *c.fresh) << c.name;
        }
    }
}

TEST(McmcSettingsError, NoDependenciesAllowedHasItsOwnMessage) {
    const mcmc::SettingsError e(mcmc::NoDependenciesAllowed{});
    EXPECT_EQ(e.message(), "max_dependencies must be at least 1");
    EXPECT_TRUE(std::holds_alternative<mcmc::NoDependenciesAllowed>(e.variant()));
    EXPECT_FALSE(e == mcmc::SettingsError(mcmc::NoVariantsAllowed{}));
}

TEST(McmcSettingsError, MaxVariantsTooLargeNamesTheLimit) {
    const mcmc::SettingsError e(mcmc::MaxVariantsTooLarge{max_supported_variants + 1});
    EXPECT_EQ(e.message(), "max_variants 67108865 is too large, at most 67108864 is supported");
    // One table of that many counts takes 1 GiB.
    EXPECT_EQ(max_supported_variants * sizeof(Frequency), std::uint64_t{1} << 30);
}

TEST(McmcBuilder, InternalFaults) {
    const VariablesData vars({2, 3});
    // The stored model holds one default hypothesis info over vars.
    const TrainedModel stored(std::vector<TrainedHypothesisInfo>(1), vars);
    XorShiftRng rng = XorShiftRng::seed_from_u64(1);
    const auto fault_text = [](auto&& f) -> std::string {
        try {
            f();
        } catch (const zeb::Panic& p) {
            return p.text();
        }
        return "no fault";
    };
    // max_dependencies 0 faults with this text instead of returning a settings error.
    EXPECT_EQ(fault_text([&] { (void)McmcLearning::builder(rng, vars, 1, 0, 50000); }), "Weights are correct");
    EXPECT_EQ(fault_text([&] { (void)McmcLearning::builder_with_model(stored, vars, 0, 50000); }),
              "Weights are correct");
    // Variables that differ from the stored model's fault.
    EXPECT_EQ(fault_text([&] { (void)McmcLearning::builder_with_model(stored, VariablesData({2, 4}), 3, 50000); }),
              "Variables data differ!");
}

TEST(McmcLearningResult, BestSolutionIsTheTopOfEveryHypothesis) {
    const auto samples = make_samples(150);
    XorShiftRng rng = XorShiftRng::seed_from_u64(1);
    auto b1 = McmcLearning::builder(rng, VariablesData(kCounts), 2, 4, 50000);
    ASSERT_TRUE(b1.ok());
    McmcLearning search = start(std::move(*b1), samples);
    (void)run_iterations(search, rng, samples, 20);
    std::vector<TrainedHypothesisInfo> tops;
    double sum = 0;
    for (const auto& h : search.hypotheses()) {
        // After 20 accepted-or-rejected iterations, each capacity-1 top list holds one solution.
        ASSERT_EQ(h.top.solutions().size(), 1U);
        // The kept solution is the best accepted one; the current one may be worse.
        EXPECT_GE(h.top.solutions()[0].score, h.current.score - 1e-12);
        tops.push_back(h.top.solutions()[0].info);
        sum += h.top.solutions()[0].score;
    }
    auto best = std::move(search).into_best_solution();
    ASSERT_TRUE(best.has_value());
    EXPECT_EQ(best->model.hypotheses_models(), tops);
    // The best score is the mean of the kept scores over the two hypotheses.
    EXPECT_DOUBLE_EQ(best->score, sum / 2);
    // The best model predicts every training sample.
    for (const auto& r : samples) EXPECT_TRUE(best->model.predict(r).ok());
}

}  // namespace
}  // namespace nupra::ml
