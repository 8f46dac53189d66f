/*
 * Tests rebuild_versions and records_equal on versions of one object built with the support
 * helpers. Table cases compare each resulting record's interval, update and insert flags, action
 * and first value against expected Shapes. Further tests cover merging, the equality hook,
 * tracing, gaps at borders, refusal of inconsistent histories, and interrupt checks over a long
 * history. Most runs pass never_equal, so columns only match on identical Datum bits or NULLs.
 */
#include "telk/versions.hpp"

#include "../support/records.hpp"

#include <gtest/gtest.h>

namespace {

using telk::Column;
using telk::Record;
using telk::Timestamp;

constexpr Timestamp kInf = telk::kPlusInfinity;

Column col(std::uintptr_t v, bool sent = false, bool is_null = false) {
    return telk_test::value_column(v, sent, is_null);
}

Record rec(Timestamp sd, Timestamp ed, std::vector<Column> cols) {
    return telk_test::version_record(sd, ed, std::move(cols));
}

// A version as read from the table: nothing to insert.
Record stored(Timestamp sd, Timestamp ed, std::uintptr_t v) {
    Record r = rec(sd, ed, {col(v)});
    r.need_insert = false;
    return r;
}

// The change being applied: a record to insert, with action kActionChange.
Record change(Timestamp sd, Timestamp ed, std::vector<Column> cols) {
    Record r = rec(sd, ed, std::move(cols));
    r.need_insert = true;
    r.action = telk::kActionChange;
    return r;
}

// The outcome of one record, for comparison: interval, flags, action and
// the value of its first column (-1 for NULL).
struct Shape {
    Timestamp sd, ed;
    bool upd, ins;
    std::int64_t action;
    long long v;
    // Defaulted equality lets EXPECT_EQ compare whole vectors of shapes; the operator<< below
    // makes failures readable.
    bool operator==(const Shape&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Shape& s) {
    return os << "[" << s.sd << "," << s.ed << "] upd=" << s.upd << " ins=" << s.ins << " action=" << s.action
              << " v=" << s.v;
}

// Records with no columns also map to -1, like NULL.
std::vector<Shape> shapes(const std::vector<Record>& rs) {
    std::vector<Shape> out;
    for (const auto& r : rs)
        out.push_back({r.sd, r.ed, r.need_update, r.need_insert, r.action,
                       r.columns.empty() || r.columns[0].column_value_is_null
                           ? -1
                           : static_cast<long long>(r.columns[0].column_value)});
    return out;
}

// Makes records_equal decide on Datum bits and NULL flags alone.
bool never_equal(const Column&, const Column&) { return false; }

telk::RebuildHooks hooks_with(telk::ValuesEqual eq) {
    telk::RebuildHooks h;
    h.values_equal = std::move(eq);
    return h;
}

struct Case {
    const char* name;
    std::vector<Record> olds;
    Record news;
    std::vector<Shape> olds_after;
    std::vector<Shape> news_after;
};

// Works on copies, so a case can be run again, and stops before comparing if the status is not
// Rebuilt.
void expect_rebuilt(const Case& c) {
    SCOPED_TRACE(c.name);
    std::vector<Record> olds = c.olds;
    std::vector<Record> news{c.news};
    ASSERT_EQ(telk::rebuild_versions(olds, news, hooks_with(never_equal)), telk::RebuildStatus::Rebuilt);
    EXPECT_EQ(shapes(olds), c.olds_after);
    EXPECT_EQ(shapes(news), c.news_after);
}

TEST(RebuildVersions, Cases) {
    // Example for the gap case: olds [10,40),[60,100) with change [20,80) are cut into [20,40) and
    // [60,80). Both parts carry 9 but stay apart because they do not touch. [10,40) is shifted to
    // [10,20), [60,100) is split at 80, and its head [60,80) is then emptied.
    const Case cases[] = {
        {"strictly inside one version: cut, new, copy",
         {stored(10, 100, 1)},
         change(30, 60, {col(9, true)}),
         {{10, 30, true, false, 3, 1}, {60, 100, false, true, 2, 1}},
         {{30, 60, false, true, 2, 9}}},
        {"starting on the version's start: no left cut, the covered head emptied, tail copied",
         {stored(10, 100, 1)},
         change(10, 60, {col(9, true)}),
         {{10, 10, true, false, 3, 1}, {60, 100, false, true, 3, 1}},
         {{10, 60, false, true, 2, 9}}},
        {"over two contiguous versions: each part keeps its own unsent value",
         {stored(10, 50, 1), stored(50, 100, 2)},
         change(30, 60, {col(0, false, true)}),
         {{10, 30, true, false, 3, 1}, {50, 50, true, false, 3, 2}, {60, 100, false, true, 3, 2}},
         {{30, 50, false, true, 2, 1}, {50, 60, false, true, 2, 2}}},
        {"over two contiguous versions: equal parts merge",
         {stored(10, 50, 1), stored(50, 100, 2)},
         change(30, 60, {col(9, true)}),
         {{10, 30, true, false, 3, 1}, {50, 50, true, false, 3, 2}, {60, 100, false, true, 3, 2}},
         {{30, 60, false, true, 2, 9}}},
        {"up to plus infinity: the open version is only ended",
         {stored(10, kInf, 1)},
         change(30, kInf, {col(9, true)}),
         {{10, 30, true, false, 3, 1}},
         {{30, kInf, false, true, 2, 9}}},
        {"exactly one whole version: emptied and replaced",
         {stored(10, 50, 1), stored(50, 100, 2)},
         change(10, 50, {col(9, true)}),
         {{10, 10, true, false, 3, 1}},
         {{10, 50, false, true, 2, 9}}},
        {"a gap between versions stays uncovered, also when both parts are equal",
         {stored(10, 40, 1), stored(60, 100, 1)},
         change(20, 80, {col(9, true)}),
         {{10, 20, true, false, 3, 1}, {60, 60, true, false, 3, 1}, {80, 100, false, true, 3, 1}},
         {{20, 40, false, true, 2, 9}, {60, 80, false, true, 2, 9}}},
        {"starting before the first version",
         {stored(10, 100, 1)},
         change(0, 50, {col(9, true)}),
         {{10, 10, true, false, 3, 1}, {50, 100, false, true, 3, 1}},
         {{0, 50, false, true, 2, 9}}},
    };
    for (const auto& c : cases) expect_rebuilt(c);
}

// Trace: [5,25) is cut at 10 and at 20 into [5,10),[10,20),[20,25). Their unsent values come from
// olds[0], the version at 10 and the version at 20, giving 1, 1 and 2. Only the first two are
// equal and touch, so they merge into [5,20).
TEST(RebuildVersions, ThreeContiguousVersionsMergeOnlyEqualNeighbours) {
    std::vector<Record> olds{stored(0, 10, 1), stored(10, 20, 1), stored(20, 30, 2)};
    std::vector<Record> news{change(5, 25, {col(0)})};  // nothing sent
    ASSERT_EQ(telk::rebuild_versions(olds, news, hooks_with(never_equal)), telk::RebuildStatus::Rebuilt);
    EXPECT_EQ(shapes(news), (std::vector<Shape>{{5, 20, false, true, 2, 1}, {20, 25, false, true, 2, 2}}));
}

// The rebuild keeps two parts, holding 100 and 200. by_operator compares 200/100 with 100/100+1,
// which is 2 against 2, and calls them equal. Swapped, it would compare 1 with 3, so the result
// depends on the operator's answer whenever the bits differ.
TEST(RebuildVersions, EqualityOperatorDecidesForDifferentBits) {
    // Two texts at different addresses: equal only through the operator.
    std::vector<Record> olds{stored(0, 10, 100), stored(10, 20, 200)};
    auto by_operator = [](const Column& a, const Column& b) {
        return a.column_value / 100 == b.column_value / 100 + 1 || a.column_value == b.column_value;
    };
    std::vector<Record> news{change(5, 15, {col(0)})};
    ASSERT_EQ(telk::rebuild_versions(olds, news, hooks_with(never_equal)), telk::RebuildStatus::Rebuilt);
    ASSERT_EQ(news.size(), 2u);
    EXPECT_FALSE(telk::records_equal(news[0], news[1], never_equal));
    EXPECT_TRUE(telk::records_equal(news[1], news[0], by_operator));
}

// Each variant changes one field of a copy of a sent column; any difference besides a NULL value's
// bits makes the records unequal.
TEST(RecordsEqual, MetadataMustMatch) {
    Record a = rec(0, 1, {col(5, true)});
    struct Variant {
        const char* name;
        void (*mutate)(Column&);
        bool equal;
    };
    const Variant variants[] = {
        {"same", [](Column&) {}, true},
        {"name", [](Column& c) { c.column_name = "w"; }, false},
        {"type", [](Column& c) { c.column_type = 20; }, false},
        {"null flag", [](Column& c) { c.column_value_is_null = true; }, false},
        {"not null", [](Column& c) { c.column_notnull = true; }, false},
        {"settled", [](Column& c) { c.need_be_set = false; }, false},
        {"value", [](Column& c) { c.column_value = 6; }, false},
    };
    for (const auto& v : variants) {
        SCOPED_TRACE(v.name);
        Record b = a;
        v.mutate(b.columns[0]);
        EXPECT_EQ(telk::records_equal(a, b, never_equal), v.equal);
    }
    // NULLs compare equal whatever their Datum bits.
    Record n1 = rec(0, 1, {col(1, true, true)});
    Record n2 = rec(0, 1, {col(2, true, true)});
    EXPECT_TRUE(telk::records_equal(n1, n2, never_equal));
    // Different column counts never match.
    Record two = rec(0, 1, {col(5, true), col(5, true)});
    EXPECT_FALSE(telk::records_equal(a, two, never_equal));
}

// For [30,60) inside [10,100), the only new record needs no cut, and the first version is then
// doubled and shifted. That gives these three lines in this order, and no lines at all when the
// trace is off.
TEST(RebuildVersions, TraceLinesOnlyWhenEnabled) {
    std::vector<std::string> lines;
    telk::RebuildHooks on = hooks_with(never_equal);
    on.trace = {true, [&](const std::string& s) { lines.push_back(s); }};
    std::vector<Record> olds{stored(10, 100, 1)};
    std::vector<Record> news{change(30, 60, {col(9, true)})};
    ASSERT_EQ(telk::rebuild_versions(olds, news, on), telk::RebuildStatus::Rebuilt);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "tElk, Cut new records no need");
    EXPECT_EQ(lines[1], "tElk, doubling first version");
    EXPECT_EQ(lines[2], "tElk, shifting right border of first version");

    lines.clear();
    telk::RebuildHooks off = hooks_with(never_equal);
    off.trace = {false, [&](const std::string& s) { lines.push_back(s); }};
    std::vector<Record> olds2{stored(10, 100, 1)};
    std::vector<Record> news2{change(30, 60, {col(9, true)})};
    ASSERT_EQ(telk::rebuild_versions(olds2, news2, off), telk::RebuildStatus::Rebuilt);
    EXPECT_TRUE(lines.empty());
}

// A change never covers a gap, and a version that only touches the change
// at a border is left alone: the caller passes the stored versions that the
// change touches plus the next one beyond each border.
TEST(RebuildVersions, GapsAtTheBordersStayGaps) {
    // Third case: only [20,30) overlaps [15,35), so the change is clamped to [20,30) and takes its
    // unsent value 2 from it. Fourth case: no version lies before [10,20), so the start 0 stays,
    // while the end is clamped to 20 because [30,40) follows.
    const Case cases[] = {
        {"ends where the version after a gap starts",
         {stored(0, 1, 1), stored(2, 3, 2)},
         change(0, 2, {col(9, true)}),
         {{0, 0, true, false, 3, 1}},
         {{0, 1, false, true, 2, 9}}},
        {"starts where the version before a gap ends",
         {stored(0, 1, 1), stored(2, 3, 2)},
         change(1, 3, {col(9, true)}),
         {{2, 2, true, false, 3, 2}},
         {{2, 3, false, true, 2, 9}}},
        {"both borders inside gaps, unsent values from the touched version",
         {stored(0, 10, 1), stored(20, 30, 2), stored(40, 50, 3)},
         change(15, 35, {col(0)}),
         {{20, 20, true, false, 3, 2}},
         {{20, 30, false, true, 2, 2}}},
        {"before the first version there is no gap: the change keeps its start",
         {stored(10, 20, 1), stored(30, 40, 2)},
         change(0, 25, {col(9, true)}),
         {{10, 10, true, false, 3, 1}},
         {{0, 20, false, true, 2, 9}}},
        {"after the last version there is no gap: the change keeps its end",
         {stored(0, 10, 1), stored(20, 30, 2)},
         change(25, kInf, {col(9, true)}),
         {{20, 25, true, false, 3, 2}},
         {{25, kInf, false, true, 2, 9}}},
    };
    for (const auto& c : cases) expect_rebuilt(c);
}

// Every input ends, and an inconsistent history is refused before anything
// is changed.
TEST(RebuildVersions, AnyInputEnds) {
    // "only touching" leaves nothing once [0,5) and [10,20) are dropped; minus to plus infinity is
    // cut at the one finite border 5.
    struct Input {
        const char* name;
        std::vector<Record> olds;
        Record news;
        telk::RebuildStatus status;
    };
    const Input inputs[] = {
        {"overlapping versions (the loop that never ended)",
         {stored(0, 2, 1), stored(1, 3, 2)}, change(0, 3, {col(9, true)}), telk::RebuildStatus::Inconsistent},
        {"one version inside another", {stored(0, 10, 1), stored(2, 3, 2)}, change(0, 5, {col(9, true)}),
         telk::RebuildStatus::Inconsistent},
        {"two versions with one start", {stored(0, 2, 1), stored(0, 3, 2)}, change(1, 5, {col(9, true)}),
         telk::RebuildStatus::Inconsistent},
        {"unordered versions", {stored(5, 6, 1), stored(0, 2, 2)}, change(0, 10, {col(9, true)}),
         telk::RebuildStatus::Inconsistent},
        {"an empty version", {stored(0, 2, 1), stored(2, 2, 2)}, change(0, 10, {col(9, true)}),
         telk::RebuildStatus::Inconsistent},
        {"an inverted version", {stored(5, 1, 1)}, change(0, 10, {col(9, true)}), telk::RebuildStatus::Inconsistent},
        {"no versions", {}, change(0, 10, {col(9, true)}), telk::RebuildStatus::NothingTouched},
        {"only touching versions", {stored(0, 5, 1), stored(10, 20, 2)}, change(5, 10, {col(9, true)}),
         telk::RebuildStatus::NothingTouched},
        {"an empty change", {stored(0, 10, 1)}, change(5, 5, {col(9, true)}), telk::RebuildStatus::NothingTouched},
        {"an inverted change", {stored(0, 10, 1)}, change(7, 3, {col(9, true)}), telk::RebuildStatus::NothingTouched},
        {"from minus to plus infinity", {stored(telk::kMinusInfinity, 5, 1), stored(5, kInf, 2)},
         change(telk::kMinusInfinity, kInf, {col(9, true)}), telk::RebuildStatus::Rebuilt},
    };
    for (const auto& in : inputs) {
        SCOPED_TRACE(in.name);
        std::vector<Record> olds = in.olds;
        std::vector<Record> news{in.news};
        EXPECT_EQ(telk::rebuild_versions(olds, news, hooks_with(never_equal)), in.status);
        // The consistency check rejects these histories before any stage edits olds.
        if (in.status == telk::RebuildStatus::Inconsistent) {
            EXPECT_EQ(shapes(olds), shapes(in.olds));
        }
    }
}

// A change over a long history: linear steps, interrupt checks on the way,
// and a check that throws (a cancel) stops the rebuilding.
TEST(RebuildVersions, LongHistoryChecksForInterrupts) {
    // 10000 versions of width 10 and a change from 5 to 99995. The change is cut at every border,
    // and all parts carry the sent 9, so they merge back into one record. The first version
    // becomes [0,5) without a copy, the middle versions are emptied, and the last one is split at
    // 99995, which adds the one extra element.
    constexpr Timestamp kVersions = 10000;
    std::vector<Record> history;
    for (Timestamp v = 0; v < kVersions; ++v) history.push_back(stored(10 * v, 10 * v + 10, static_cast<std::uintptr_t>(v)));

    std::vector<Record> olds = history;
    std::vector<Record> news{change(5, 10 * kVersions - 5, {col(9, true)})};
    std::size_t checks = 0;
    telk::RebuildHooks counting = hooks_with(never_equal);
    counting.check_interrupts = [&] { ++checks; };
    ASSERT_EQ(telk::rebuild_versions(olds, news, counting), telk::RebuildStatus::Rebuilt);
    // One new record (the parts carry the same sent value and merge), the
    // first version shifted, the last one split, all between emptied.
    EXPECT_EQ(shapes(news), (std::vector<Shape>{{5, 10 * kVersions - 5, false, true, 2, 9}}));
    ASSERT_EQ(olds.size(), static_cast<std::size_t>(kVersions) + 1);
    EXPECT_EQ(shapes({olds.front()}), (std::vector<Shape>{{0, 5, true, false, 3, 0}}));
    EXPECT_EQ(shapes({olds.back()}), (std::vector<Shape>{{10 * kVersions - 5, 10 * kVersions, false, true, 3, kVersions - 1}}));
    // versions_consistent alone makes one check per version, so the count reaches at least
    // kVersions.
    EXPECT_GE(checks, static_cast<std::size_t>(kVersions));

    struct Cancel {};
    std::size_t before_cancel = 0;
    telk::RebuildHooks cancelling = hooks_with(never_equal);
    cancelling.check_interrupts = [&] {
        // The throw at the 5000th check leaves rebuild_versions part way through; only the
        // exception reaching the caller is checked.
        if (++before_cancel == 5000) throw Cancel{};
    };
    std::vector<Record> olds2 = history;
    std::vector<Record> news2{change(5, 10 * kVersions - 5, {col(9, true)})};
    EXPECT_THROW(telk::rebuild_versions(olds2, news2, cancelling), Cancel);
}

}  // namespace
