/*
 * Checks how Arguments, a list of Arg pairs (optional value, type number), unravels through
 * slice() into a count plus parallel types, values and nulls arrays. The nulls array is null when
 * no argument is NULL; otherwise it holds one character per argument, 'n' for NULL and a space for
 * a present value.
 */
#include <gtest/gtest.h>

#include "zeb/spi/spi.hpp"
#include "zebx/pure/panic.hpp"

using zeb::spi::Arg;
using zeb::spi::Arguments;

TEST(Arguments, NoNullPassesNullArray) {
    Arguments a{{Arg{7, 23}}, {Arg{9, 25}}};
    auto u = a.slice().unravel();
    ASSERT_EQ(u.count, 2u);
    EXPECT_EQ(u.types[0], 23u);
    EXPECT_EQ(u.types[1], 25u);
    EXPECT_EQ(u.values[0], 7u);
    EXPECT_EQ(u.values[1], 9u);
    EXPECT_EQ(u.nulls, nullptr);
}

TEST(Arguments, OneNullPassesWholeArrayWithMarker) {
    Arguments a{{Arg{1, 20}}, {Arg{std::nullopt, 25}}, {Arg{3, 23}}};
    auto u = a.slice().unravel();
    ASSERT_NE(u.nulls, nullptr);
    EXPECT_EQ(std::string(u.nulls, 3), " n ");
    EXPECT_EQ(u.values[1], 0u);  // NULL values are passed as 0
}

TEST(Arguments, EmptyGivesZeroCount) {
    Arguments a;
    auto u = a.slice().unravel();
    EXPECT_EQ(u.count, 0u);
    EXPECT_EQ(u.nulls, nullptr);
}

TEST(Arguments, OverwriteReplacesAndIterRoundTrips) {
    Arguments a{{Arg{1, 20}}, {Arg{2, 20}}, {Arg{3, 20}}};
    // overwrite discards all three earlier arguments, so iter yields exactly these two.
    a.overwrite({Arg{std::nullopt, 16}, Arg{5, 1184}});
    auto args = a.iter();
    ASSERT_EQ(args.size(), 2u);
    EXPECT_FALSE(args[0].value.has_value());
    EXPECT_EQ(args[0].type, 16u);
    EXPECT_EQ(args[1].value, std::optional<zeb::spi::Datum>(5));
    EXPECT_EQ(args[1].type, 1184u);
    // Pushing the iterated copies into an empty Arguments rebuilds the same NULL pattern, proving
    // iter keeps the missing value.
    auto b = Arguments::with_capacity(4);
    for (const auto& x : args) b.push(x);
    EXPECT_EQ(std::string(b.slice().unravel().nulls, 2), "n ");
}
