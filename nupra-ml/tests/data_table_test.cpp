/*
 * Checks mixed-radix indexing over chosen variables, the sizing and default filling of frequency
 * tables, faults on bad positions and on overflowing sizes, and the conversion of a frequency
 * table into a probability table. Each test builds a VariablesData from one radix per variable
 * position, then checks either the results or the Panic faults.
 */
#include "nupra/ml/data_table.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "nupra/ml/mixed_radix.hpp"
#include "zebx/pure/panic.hpp"

namespace {

using nupra::ml::DataTable;
using nupra::ml::FloatProbability;
using nupra::ml::Frequency;
using nupra::ml::mixed_to_usize;
using nupra::ml::VariablesData;

TEST(MixedRadix, Indexes) {
    const VariablesData vd({3, 4, 2, 5});
    constexpr std::size_t kBeyond = std::numeric_limits<std::size_t>::max();
    struct Case {
        std::vector<std::size_t> variables;
        std::vector<std::size_t> digits;
        std::size_t expected;
    };
    // The first digit is the most significant, so the index is ((d0 * r1) + d1) * r2 + d2. For
    // example, radices 3, 4, 2 with digits 2, 3, 1 give (2 * 4 + 3) * 2 + 1 = 23. The overflow
    // case expects the largest size_t rather than a wrapped value.
    const Case cases[] = {
        {{0, 1}, {2, 1}, 9},          // radices (3, 4)
        {{1, 0}, {1, 2}, 5},          // radices (4, 3): order matters
        {{}, {}, 0},                  // no variables
        {{3}, {4}, 4},
        {{0, 1, 2}, {2, 3, 1}, 23},   // the last combination of 3 * 4 * 2
        {{0, 1}, {0, 7}, 7},          // digits are not checked against radices
        {{2, 2}, {1, 1}, 3},          // a variable may repeat
        {{0, 1}, {kBeyond, 0}, kBeyond},  // overflow lands beyond any table
    };
    for (const auto& c : cases)
        EXPECT_EQ(mixed_to_usize(c.variables, vd, c.digits), c.expected);
}

// Each of these faults: a variable position past the two known ones, a digit list whose length
// differs from the variable list, a table over an unknown position, and a radix lookup past the
// end.
TEST(MixedRadix, FaultsOnBadPositions) {
    const VariablesData vd({3, 4});
    const std::vector<std::size_t> beyond{2}, one{0}, two_digits{1, 1};
    EXPECT_THROW((void)mixed_to_usize(beyond, vd, one), zeb::Panic);
    EXPECT_THROW((void)mixed_to_usize(one, vd, two_digits), zeb::Panic);
    EXPECT_THROW((void)DataTable<Frequency>::with_default(beyond, vd), zeb::Panic);
    EXPECT_THROW((void)vd.radix(2), zeb::Panic);
}

TEST(DataTable, WithDefaultSizes) {
    const VariablesData vd({3, 4, 2});
    struct Case {
        std::vector<std::size_t> variables;
        std::size_t size;
    };
    // The size is the product of the chosen radices, so an empty list gives one entry and {2, 1,
    // 0} gives 2 * 4 * 3 = 24.
    const Case cases[] = {{{}, 1}, {{0}, 3}, {{0, 1}, 12}, {{2, 1, 0}, 24}};
    for (const auto& c : cases) {
        const auto t = DataTable<Frequency>::with_default(c.variables, vd);
        EXPECT_EQ(t.size(), c.size);
        for (const auto& e : t.entries()) EXPECT_EQ(e, Frequency{});
    }
}

TEST(DataTable, CombinationCountOverflowIsAFault) {
    // 2^40 * 2^40 = 2^80 does not fit in a 64-bit size_t, so the count must fault instead of
    // wrapping.
    const VariablesData vd({std::size_t{1} << 40, std::size_t{1} << 40});
    const std::vector<std::size_t> both{0, 1};
    EXPECT_THROW((void)nupra::ml::combinations_count(both, vd), zeb::Panic);
}

TEST(DataTable, BuildAndLookup) {
    // Each entry maps to its first number over its second: {1, 4} gives 0.25, {3, 3} gives 1.0,
    // and {0, 0} gives unobserved. get returns null for index 3, which is one past the three
    // entries.
    DataTable<Frequency> t(std::vector<Frequency>{{1, 4}, {0, 0}, {3, 3}});
    const auto b = nupra::ml::build_table(t);
    EXPECT_EQ(b.entries(), (std::vector<FloatProbability>{FloatProbability(0.25), FloatProbability::unobserved(),
                                                           FloatProbability(1.0)}));
    ASSERT_NE(b.get(2), nullptr);
    EXPECT_EQ(*b.get(2), FloatProbability(1.0));
    EXPECT_EQ(b.get(3), nullptr);
}

}  // namespace
