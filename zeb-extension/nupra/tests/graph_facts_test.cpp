/*
 * Checks the graph-fact helpers. It covers quoting names for DOT output, appending learning facts
 * to a stored JSON document, and converting microsecond server timestamps to and from ISO 8601 UTC
 * text, including strict reading of stored values. It also covers scoring hypothesis predictions
 * by accuracy, Brier score and log loss.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "nupra/graph_facts.hpp"

namespace {

TEST(GraphFacts, DotQuotesEveryName) {
    EXPECT_EQ(nupra::dot_quoted("age"), "\"age\"");
    EXPECT_EQ(nupra::dot_quoted("a\"b"), "\"a\\\"b\"");
    EXPECT_EQ(nupra::dot_quoted("a\\"), "\"a\\\\\"");
    // A newline becomes the two characters \n, and quotes and backslashes are escaped, so a name
    // cannot end the quoted string early.
    EXPECT_EQ(nupra::dot_quoted("x\"];\n}"), "\"x\\\"];\\n}\"");
    // Tabs and other control bytes become spaces, while bytes from 0x80 up pass unchanged.
    EXPECT_EQ(nupra::dot_quoted("t\tb\x01"), "\"t b \"");
    EXPECT_EQ(nupra::dot_quoted("\xc3\xa9t\xc3\xa9"), "\"\xc3\xa9t\xc3\xa9\"");
}

TEST(GraphFacts, LearningFactsFollowTheDocument) {
    EXPECT_EQ(nupra::with_learning_facts(R"({"type":"Naive","x":1})", 42, 0),
              R"({"type":"Naive","x":1,"learned_rows":42,"learned_at":"2000-01-01T00:00:00.000000Z"})");
}

TEST(GraphFacts, Iso8601) {
    EXPECT_EQ(nupra::iso8601_utc(0), "2000-01-01T00:00:00.000000Z");
    // Six fraction digits are always written: -1 is one microsecond before the instant that 0 maps
    // to.
    EXPECT_EQ(nupra::iso8601_utc(-1), "1999-12-31T23:59:59.999999Z");
    // 2026-12-13 17:50:01.123456 UTC
    EXPECT_EQ(nupra::iso8601_utc(850499401123456LL), "2026-12-13T17:50:01.123456Z");
}

TEST(GraphFacts, StoredFactsReadBack) {
    for (std::int64_t t : {0LL, -1LL, 850499401123456LL, -63113904000000000LL + 1, 252423993599999999LL})
        EXPECT_EQ(nupra::server_timestamp_from_iso8601(nupra::iso8601_utc(t)), t) << t;
    EXPECT_EQ(nupra::learned_rows_from_text("0"), 0);
    EXPECT_EQ(nupra::learned_rows_from_text("9223372036854775807"), INT64_MAX);
    // What only a document written by hand holds.
    for (const char* rows : {"", "-1", "1.5", "1e3", " 1", "abc", "9223372036854775808", "99999999999999999999"})
        EXPECT_FALSE(nupra::learned_rows_from_text(rows)) << rows;
    // Only the exact form iso8601_utc writes is read back: T separator, six fraction digits, Z, a
    // four-digit year and a valid calendar time.
    for (const char* at : {"", "yesterday", "2026-12-13", "2026-12-13T17:50:01Z", "2026-02-30T00:00:00.000000Z",
                           "2026-13-01T00:00:00.000000Z", "2026-12-13T24:00:00.000000Z",
                           "2026-12-13T17:60:01.123456Z", "2026-12-13T17:50:01.123456+01", "2026-12-13 17:50:01.123456Z",
                           "-026-12-13T17:50:01.123456Z"})
        EXPECT_FALSE(nupra::server_timestamp_from_iso8601(at)) << at;
}

TEST(GraphFacts, Scores) {
    nupra::HypothesisScore s;
    EXPECT_FALSE(s.accuracy());
    s.add(true, 0.8);
    s.add(false, 0.5);  // 0.5 counts as true: wrong
    s.add(false, 0.0);  // clipped for the log loss
    EXPECT_EQ(s.rows(), 3U);
    EXPECT_DOUBLE_EQ(*s.accuracy(), 2.0 / 3.0);
    // The Brier terms are (1-0.8)^2 = 0.04, (0-0.5)^2 = 0.25 and 0, averaged over the three rows.
    EXPECT_DOUBLE_EQ(*s.brier_score(), (0.04 + 0.25 + 0.0) / 3.0);
    const double eps = std::numeric_limits<double>::epsilon();
    // The 0.0 prediction on a false row scores as 1 - epsilon, not 1, so the log stays finite.
    EXPECT_DOUBLE_EQ(*s.log_loss(), -(std::log(0.8) + std::log(0.5) + std::log(1.0 - eps)) / 3.0);
}

}  // namespace
