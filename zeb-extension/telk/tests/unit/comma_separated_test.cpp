/*
 * Table tests for telk::CommaSeparated. Items are joined verbatim with bare commas, so empty items
 * leave adjacent commas and quotes or commas inside items are kept as they are.
 * placeholders(start, count) numbers from $start, and a count of zero gives an empty string.
 */
#include "telk/comma_separated.hpp"

#include <gtest/gtest.h>

namespace {

TEST(CommaSeparated, JoinsWithoutBlanks) {
    struct Case {
        std::vector<std::string> items;
        std::string joined;
    };
    const Case cases[] = {
        {{}, ""},
        {{"id"}, "id"},
        {{"id", "sd", "ed"}, "id,sd,ed"},
        {{"", "x", ""}, ",x,"},
        {{"\"Name\"", "a,b"}, "\"Name\",a,b"},
    };
    for (const auto& c : cases) {
        telk::CommaSeparated cs(c.items);
        EXPECT_EQ(cs.str(), c.joined);
        EXPECT_EQ(cs.size(), c.items.size());
        EXPECT_EQ(cs.empty(), c.items.empty());
    }
}

TEST(CommaSeparated, Placeholders) {
    EXPECT_EQ(telk::CommaSeparated::placeholders(1, 0).str(), "");
    EXPECT_EQ(telk::CommaSeparated::placeholders(1, 3).str(), "$1,$2,$3");
    EXPECT_EQ(telk::CommaSeparated::placeholders(9, 3).str(), "$9,$10,$11");
}

}  // namespace
