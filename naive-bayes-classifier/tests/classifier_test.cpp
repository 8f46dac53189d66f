/*
 * Tests a naive Bayes classifier in its two states. A Training classifier counts, for each
 * parameter value and hypothesis, how often the hypothesis held, as Frequency {positive, total}.
 * build() consumes those counts and turns them into odds, which a Trained classifier combines into
 * probabilities. The cases cover saturating counters, the odds conversion, messages, construction
 * checks, hand-worked training and prediction, and which error wins. They also check that the
 * parallel forms match the sequential ones exactly on models both below and above
 * kParallelMinCells. FakeRecord supplies hypothesis outcomes and parameter values, either of which
 * may be absent.
 */
#include "nbc/classifier.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <vector>

#include "nbc/testing/fake_record.hpp"
#include "nupra/model.hpp"
#include "zebx/pure/panic.hpp"

namespace {

using nbc::Classifier;
using nbc::CustomFloat;
using nbc::Error;
using nbc::Frequency;
using nbc::Trained;
using nbc::Training;

// Counters must stop at this value rather than wrap around to 0.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
// The odds that from_frequency gives for a hypothesis that never held.
const CustomFloat kInf = CustomFloat::infinity();

using nbc::testing::FakeRecord;

// An invalid description is recorded as a test failure carrying the error's message, so a bad
// count list in a test shows its cause.
Classifier<Training> make(std::vector<std::size_t> counts, std::size_t hypotheses) {
    auto r = Classifier<Training>::create_with_counts(counts, hypotheses);
    if (!r) ADD_FAILURE() << r.error().message();
    return std::move(r).value();
}

// A trained classifier with one hypothesis and the given prior and cells.
Classifier<Trained> trained(CustomFloat prior, std::vector<std::vector<CustomFloat>> cells) {
    // Each inner vector of cells becomes one row (one parameter) of a single-column table and
    // holds one odds value per value of that parameter.
    const std::size_t p = cells.size();
    return Classifier<Trained>(nbc::Array2<std::vector<CustomFloat>>(p, 1, std::move(cells)), {prior});
}

// add(outcome) raises total, and raises positive only for true; each counter stops at kMax on its
// own, so {3, kMax} + true gives {4, kMax}: positive still grows while total stays put.
TEST(Frequency, CountsAndSaturates) {
    struct Case {
        Frequency start;
        bool outcome;
        Frequency expected;
    };
    const Case cases[] = {
        {{0, 0}, true, {1, 1}},
        {{0, 0}, false, {0, 1}},
        {{kMax, kMax}, true, {kMax, kMax}},
        {{kMax, kMax}, false, {kMax, kMax}},
        {{3, kMax}, true, {4, kMax}},
        {{kMax - 1, kMax - 1}, true, {kMax, kMax}},
    };
    for (const auto& c : cases) {
        Frequency f = c.start;
        f.add(c.outcome);
        EXPECT_EQ(f, c.expected) << c.start.positive << "/" << c.start.total << " + " << c.outcome;
    }
}

// Each expectation follows (total - positive) / positive: {1, 3} gives 2 / 1 = 2.0 and {3, 4}
// gives 1 / 3; a saturated {kMax, kMax} reads as always true.
TEST(CustomFloat, OddsFromCounts) {
    struct Case {
        Frequency f;
        CustomFloat expected;
    };
    const Case cases[] = {
        {{0, 0}, CustomFloat(1.0)},        // never observed
        {{0, 5}, kInf},                    // never true
        {{5, 5}, CustomFloat(0.0)},        // always true
        {{kMax, kMax}, CustomFloat(0.0)},  // saturated, always true
        {{1, 3}, CustomFloat(2.0)},
        {{3, 4}, CustomFloat(1.0 / 3.0)},
        {{1, kMax}, CustomFloat(static_cast<double>(kMax) - 1.0)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CustomFloat::from_frequency(c.f), c.expected) << c.f.positive << "/" << c.f.total;
    // Infinity is a distinct value, not an encoding of zero, and as_value() reports it as nullopt
    // rather than as a double.
    EXPECT_NE(CustomFloat(0.0), kInf);
    EXPECT_EQ(CustomFloat(2.0).as_value(), 2.0);
    EXPECT_EQ(kInf.as_value(), std::nullopt);
}

TEST(Error, Messages) {
    // NotEnoughValues takes the parameter index, then the count; InvalidValue takes the value,
    // then the parameter index, as the texts show.
    const std::pair<Error, const char*> cases[] = {
        {Error::NoParameters{}, "No parameters provided"},
        {Error::NotEnoughValues{3, 1}, "A parameter #3 has not values associated with it: 1, must be at least 2"},
        {Error::HypothesisNotFound{2}, "Hypothesis #2 not found in a provided record "},
        {Error::ParameterNotFound{7}, "Parameter #7 not found in a provided record "},
        {Error::InvalidValue{5, 1}, "Record contains invalid value 5 for parameter #1"},
    };
    for (const auto& [e, text] : cases) EXPECT_EQ(e.message(), text);
}

// counts[p] is the number of values of parameter p; any count below 2 is rejected with the index
// of the first such parameter, so {2, 0, 1} reports parameter 1 with 0 values and never reaches
// parameter 2.
TEST(Classifier, ConstructionChecksParameters) {
    struct Case {
        std::vector<std::size_t> counts;
        std::optional<Error> expected;
    };
    const Case cases[] = {
        {{}, Error::NoParameters{}},
        {{1}, Error::NotEnoughValues{0, 1}},   // one acceptable value
        {{2, 1}, Error::NotEnoughValues{1, 1}},  // float8 without boundaries
        {{2, 0, 1}, Error::NotEnoughValues{1, 0}},  // the first one wins
        {{2}, std::nullopt},
        {{2, 3, 7}, std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = Classifier<Training>::create_with_counts(c.counts, 2);
        if (c.expected) {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error(), *c.expected) << r.error().message();
        } else {
            ASSERT_TRUE(r.ok()) << r.error().message();
            EXPECT_EQ(r->parameters_count(), c.counts.size());
            EXPECT_EQ(r->hypotheses_count(), 2u);
            // On success every (parameter, hypothesis) cell holds one Frequency per value of that
            // parameter.
            for (std::size_t p = 0; p < c.counts.size(); ++p)
                for (std::size_t h = 0; h < 2; ++h) EXPECT_EQ(r->frequencies()(p, h).size(), c.counts[p]);
        }
    }
}

// As these cases show, values_count gives 2 for Bool, k + 1 for a Float8 with k boundaries (so
// none gives 1) and the number of listed values for a DiscreteInteger; create then applies the
// same checks as create_with_counts.
TEST(Classifier, ConstructionFromDescriptionParameters) {
    using nupra::ParameterType;
    const nupra::Parameter b{"b", ParameterType::Bool{}};
    const nupra::Parameter f0{"f0", ParameterType::Float8{}};
    const nupra::Parameter f2{"f2", ParameterType::Float8{{1.0, 2.0}}};
    const nupra::Parameter d1{"d1", ParameterType::DiscreteInteger{{5}}};
    const nupra::Parameter d3{"d3", ParameterType::DiscreteInteger{{1, 2, 5}}};
    struct Case {
        std::vector<nupra::Parameter> parameters;
        std::optional<Error> expected;
    };
    const Case cases[] = {
        {{}, Error::NoParameters{}},
        {{d1}, Error::NotEnoughValues{0, 1}},
        {{b, f0}, Error::NotEnoughValues{1, 1}},
        {{b, f2, d3}, std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = Classifier<Training>::create(c.parameters, 1);
        if (c.expected) {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error(), *c.expected) << r.error().message();
        } else {
            ASSERT_TRUE(r.ok()) << r.error().message();
            EXPECT_EQ(r->frequencies()(0, 0).size(), 2u);
            EXPECT_EQ(r->frequencies()(1, 0).size(), 3u);
            EXPECT_EQ(r->frequencies()(2, 0).size(), 3u);
        }
    }
}

// One Bool parameter, one hypothesis true in 1 of 3 records: false in the
// true record, true in both false ones.
TEST(Classifier, SmallExampleTrainsToOdds) {
    auto c = make({2}, 1);
    for (auto [h, v] : {std::pair{true, 0u}, {false, 1u}, {false, 1u}})
        ASSERT_TRUE(c.process_measurement(FakeRecord({h}, {v})).ok());
    // Value 0 was seen once, in the true record, so it counts {1, 1}; value 1 was seen twice, both
    // in false records, so it counts {0, 2}.
    EXPECT_EQ(c.hypothesis_frequencies()[0], (Frequency{1, 3}));
    EXPECT_EQ(c.frequencies()(0, 0), nbc::Frequencies(std::vector<Frequency>{{1, 1}, {0, 2}}));

    // build consumes the counts: the prior {1, 3} becomes 2.0, and the cells {1, 1} and {0, 2}
    // become 0 and infinity.
    auto t = std::move(c).build();
    EXPECT_EQ(t.hypothesis_frequencies(), std::vector<CustomFloat>{CustomFloat(2.0)});
    EXPECT_EQ(t.frequencies().rows(), 1u);
    EXPECT_EQ(t.frequencies().cols(), 1u);
    EXPECT_EQ(t.frequencies()(0, 0), (std::vector<CustomFloat>{CustomFloat(0.0), kInf}));

    // A zero cell forces probability 1 and an infinite cell forces 0, whatever the prior.
    EXPECT_EQ(t.predict(FakeRecord({}, {0})).value(), std::vector<double>{1.0});
    EXPECT_EQ(t.predict(FakeRecord({}, {1})).value(), std::vector<double>{0.0});
}

// Two parameters (2 and 3 values), two hypotheses, six records; every count,
// odds and probability below is worked out by hand, not by the classifier.
//   record  h0 h1  p0 p1
//     1     T  F   0  0
//     2     T  T   0  1
//     3     F  T   1  1
//     4     F  T   1  2
//     5     T  F   1  0
//     6     F  T   0  2
// A cell counts, among the records with that value, those where the
// hypothesis holds ({positive, total}); odds are (total - positive) / positive,
// infinite when positive is 0 and 0 when all hold.
//   priors: h0 {3,6} -> 1.0, h1 {4,6} -> 0.5
//   h0: p0 {2,3} 0.5, {1,3} 2.0;  p1 {2,2} 0, {1,2} 1.0, {0,2} inf
//   h1: p0 {2,3} 0.5, {2,3} 0.5;  p1 {0,2} inf, {2,2} 0, {2,2} 0
// Prediction starts from the prior odds x, multiplies by r / x for each
// parameter's cell r, and gives 1 / (1 + odds); a cell of 0 gives 1, an
// infinite cell gives 0:
//   (1,1): h0 1.0 * 2.0 * 1.0 = 2.0 -> 1/3;  h1 cell 0 -> 1
//   (0,1): h0 1.0 * 0.5 * 1.0 = 0.5 -> 2/3;  h1 -> 1
//   (0,2): h0 infinite cell -> 0;           h1 -> 1
//   (1,0): h0 cell 0 -> 1;                  h1 infinite cell -> 0
TEST(Classifier, HandWorkedExample) {
    using Values = std::vector<std::optional<std::size_t>>;
    const std::vector<std::pair<std::vector<std::optional<bool>>, Values>> records{
        {{true, false}, {0, 0}}, {{true, true}, {0, 1}},  {{false, true}, {1, 1}},
        {{false, true}, {1, 2}}, {{true, false}, {1, 0}}, {{false, true}, {0, 2}}};
    // Both counting forms must produce the same tables, because the build and prediction checks
    // below apply to either.
    for (bool parallel : {false, true}) {
        auto c = make({2, 3}, 2);
        for (const auto& [h, v] : records) {
            // FakeRecord takes the hypothesis outcomes first and the parameter values second; the
            // queries below pass no outcomes.
            const FakeRecord r(h, v);
            ASSERT_TRUE((parallel ? c.process_measurement_parallel(r) : c.process_measurement(r)).ok());
        }
        EXPECT_EQ(c.hypothesis_frequencies(), (std::vector<Frequency>{{3, 6}, {4, 6}}));
        using F = std::vector<Frequency>;
        EXPECT_EQ(c.frequencies()(0, 0), nbc::Frequencies(F{{2, 3}, {1, 3}}));
        EXPECT_EQ(c.frequencies()(1, 0), nbc::Frequencies(F{{2, 2}, {1, 2}, {0, 2}}));
        EXPECT_EQ(c.frequencies()(0, 1), nbc::Frequencies(F{{2, 3}, {2, 3}}));
        EXPECT_EQ(c.frequencies()(1, 1), nbc::Frequencies(F{{0, 2}, {2, 2}, {2, 2}}));

        const auto t = std::move(c).build();
        EXPECT_EQ(t.hypothesis_frequencies(), (std::vector<CustomFloat>{CustomFloat(1.0), CustomFloat(0.5)}));
        EXPECT_EQ(t.frequencies()(0, 0), (std::vector<CustomFloat>{CustomFloat(0.5), CustomFloat(2.0)}));
        EXPECT_EQ(t.frequencies()(1, 0), (std::vector<CustomFloat>{CustomFloat(0.0), CustomFloat(1.0), kInf}));
        EXPECT_EQ(t.frequencies()(0, 1), (std::vector<CustomFloat>{CustomFloat(0.5), CustomFloat(0.5)}));
        EXPECT_EQ(t.frequencies()(1, 1), (std::vector<CustomFloat>{kInf, CustomFloat(0.0), CustomFloat(0.0)}));

        const std::vector<std::pair<Values, std::vector<double>>> queries{
            {{1, 1}, {1.0 / 3.0, 1.0}}, {{0, 1}, {2.0 / 3.0, 1.0}}, {{0, 2}, {0.0, 1.0}}, {{1, 0}, {1.0, 0.0}}};
        for (const auto& [q, want] : queries) {
            const FakeRecord r({}, q);
            // Both prediction forms are held to the same hand-worked results; DOUBLE_EQ absorbs
            // the rounding in 1/3 and 2/3.
            for (const auto& got : {t.predict(r), t.predict_parallel(r)}) {
                ASSERT_TRUE(got.ok());
                ASSERT_EQ(got.value().size(), 2u);
                EXPECT_DOUBLE_EQ(got.value()[0], want[0]) << *q[0] << "," << *q[1];
                EXPECT_DOUBLE_EQ(got.value()[1], want[1]) << *q[0] << "," << *q[1];
            }
        }
    }
}

// Hypothesis outcomes: `head` followed by `true` up to `length` in all.
std::vector<std::optional<bool>> outcomes(std::vector<std::optional<bool>> head, std::size_t length) {
    // The first resize pads with true up to length; the second cuts a longer head back. E.g. head
    // {nullopt} with length 3 gives {nullopt, true, true}.
    head.resize(std::max(head.size(), length), true);
    head.resize(length);
    return head;
}

// Two parameters with 2 and 3 values; few hypotheses (counted on the calling
// thread) and many (counted on the pool) must fail alike.
TEST(Classifier, CountingFailures) {
    using Outcomes = std::vector<std::optional<bool>>;
    using Values = std::vector<std::optional<std::size_t>>;
    struct Case {
        const char* name;
        Outcomes head;
        bool truncated;  // the record has only the head's hypotheses
        Values values;
        Error expected;
        // The parallel form reads every outcome before it looks at the
        // columns, so a missing hypothesis wins over a column's error.
        std::optional<Error> expected_parallel = std::nullopt;
    };
    // The values {2, 0} fail because parameter 0 has only the values 0 and 1, giving
    // InvalidValue{2, 0}. In the case with head {true}, truncated, only hypothesis 0 exists: the
    // sequential form counts it and fails on parameter 0, while the parallel form first finds
    // hypothesis 1 missing.
    const Case cases[] = {
        {"first hypothesis missing", {std::nullopt}, false, {0, 0}, Error::HypothesisNotFound{0}},
        {"third hypothesis missing", {true, false}, true, {0, 0}, Error::HypothesisNotFound{2}},
        {"parameter missing", {true, false}, false, {0, std::nullopt}, Error::ParameterNotFound{1}},
        {"invalid value", {true, false}, false, {2, 0}, Error::InvalidValue{2, 0}},
        {"hypothesis checked before parameters", {std::nullopt}, false, {}, Error::HypothesisNotFound{0}},
        {"parameters of an earlier hypothesis first", {true}, true, {std::nullopt}, Error::ParameterNotFound{0},
         Error::HypothesisNotFound{1}},
        {"first failing column wins", {}, false, {0, 5}, Error::InvalidValue{5, 1}},
    };
    // With two parameters, 2 * many cells exceed kParallelMinCells whether it is odd or even,
    // while 3 hypotheses keep the model small.
    const std::size_t many = nbc::kParallelMinCells / 2 + 1;
    for (std::size_t hypotheses : {std::size_t{3}, many}) {
        for (const auto& c : cases) {
            // A truncated record holds only the head's outcomes, so the next hypothesis is
            // missing; otherwise the outcomes are padded with true up to the model's hypothesis
            // count.
            const FakeRecord record(outcomes(c.head, c.truncated ? c.head.size() : hypotheses), c.values);
            // Separate classifiers keep the partial counts left by one form's failure from
            // affecting the other form.
            auto seq = make({2, 3}, hypotheses);
            auto par = make({2, 3}, hypotheses);
            auto rs = seq.process_measurement(record);
            auto rp = par.process_measurement_parallel(record);
            ASSERT_FALSE(rs.ok()) << c.name;
            ASSERT_FALSE(rp.ok()) << c.name;
            EXPECT_EQ(rs.error(), c.expected) << c.name << ": " << rs.error().message();
            EXPECT_EQ(rp.error(), c.expected_parallel.value_or(c.expected))
                << c.name << " (" << hypotheses << "): " << rp.error().message();
        }
    }
}

// Random records; a hypothesis outcome is absent with probability
// `absent_outcome`, a parameter value absent or beyond its domain with
// probability `absent`.
std::vector<FakeRecord> random_records(std::size_t n, const std::vector<std::size_t>& counts,
                                       std::size_t hypotheses, unsigned seed, double absent,
                                       std::optional<double> absent_outcome = std::nullopt) {
    // A fixed seed makes the same records come back on every run, so both forms and the reference
    // definitions see identical input.
    std::mt19937 rng(seed);
    // coin makes an outcome true with probability 0.3. With absent at 0.0 no value is absent or
    // out of range, and outcome_gap falls back to absent when no separate rate is given.
    std::bernoulli_distribution coin(0.3), gap(absent), outcome_gap(absent_outcome.value_or(absent));
    std::vector<FakeRecord> out;
    for (std::size_t i = 0; i < n; ++i) {
        std::vector<std::optional<bool>> h(hypotheses);
        for (auto& x : h) x = outcome_gap(rng) ? std::nullopt : std::optional<bool>(coin(rng));
        std::vector<std::optional<std::size_t>> v(counts.size());
        for (std::size_t p = 0; p < counts.size(); ++p)
            // Occasionally one beyond the domain.
            v[p] = gap(rng) ? std::nullopt
                            : std::optional<std::size_t>(std::uniform_int_distribution<std::size_t>(
                                  0, counts[p] - (gap(rng) ? 0 : 1))(rng));
        out.emplace_back(std::move(h), std::move(v));
    }
    return out;
}

// Models below and above the size from which the parallel forms use the
// pool.
struct ModelSize {
    std::vector<std::size_t> counts;
    std::size_t hypotheses;
};
// The second model has 8 * (kParallelMinCells / 8 + 7) cells, which is at least kParallelMinCells
// + 49.
const ModelSize kModelSizes[] = {
    {{2, 3, 4, 2, 6}, 40},
    {{2, 3, 4, 2, 6, 3, 2, 5}, nbc::kParallelMinCells / 8 + 7},
};

TEST(Classifier, ParallelCountingEqualsSequential) {
    for (const auto& [counts, hypotheses] : kModelSizes) {
        auto seq = make(counts, hypotheses);
        auto par = make(counts, hypotheses);
        // mixed alternates the two forms record by record, showing that they can be interleaved on
        // one classifier.
        auto mixed = make(counts, hypotheses);
        const auto records = random_records(100, counts, hypotheses, 7, 0.0);
        for (std::size_t i = 0; i < records.size(); ++i) {
            ASSERT_TRUE(seq.process_measurement(records[i]).ok());
            ASSERT_TRUE(par.process_measurement_parallel(records[i]).ok());
            auto r = i % 2 ? mixed.process_measurement(records[i]) : mixed.process_measurement_parallel(records[i]);
            ASSERT_TRUE(r.ok());
        }
        EXPECT_EQ(seq, par);
        EXPECT_EQ(seq, mixed);
        // With no absent outcomes, every hypothesis counts all 100 records in its total.
        EXPECT_EQ(seq.hypothesis_frequencies()[3].total, 100u);
    }
}

// Counting records in parts and merging the parts gives the counts of
// counting them all, whatever the cut; merging an empty part changes
// nothing; counters saturate instead of wrapping around.
TEST(Classifier, MergedPartsEqualWholeCount) {
    const std::vector<std::size_t> counts{2, 3, 4, 2, 6};
    const auto records = random_records(90, counts, 5, 11, 0.0);
    auto whole = make(counts, 5);
    for (const auto& r : records) ASSERT_TRUE(whole.process_measurement(r).ok());
    // Cuts at 0 and 90 leave one part empty, so merging into an empty classifier and merging an
    // empty one are both covered.
    for (const std::size_t cut : {std::size_t{0}, std::size_t{1}, std::size_t{45}, std::size_t{90}}) {
        auto first = make(counts, 5);
        auto second = make(counts, 5);
        for (std::size_t i = 0; i < records.size(); ++i)
            ASSERT_TRUE((i < cut ? first : second).process_measurement(records[i]).ok());
        // merge adds second's counts into first cell by cell; the result must equal counting all
        // the records in one classifier.
        first.merge(second);
        EXPECT_EQ(first, whole) << "cut at " << cut;
    }
    // Here (kMax - 1) + 5 would wrap around to 3, but merge clamps both counters at kMax.
    nbc::Frequency near_max{std::numeric_limits<std::uint64_t>::max() - 1, std::numeric_limits<std::uint64_t>::max() - 1};
    near_max.merge(nbc::Frequency{5, 5});
    EXPECT_EQ(near_max.positive, std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(near_max.total, std::numeric_limits<std::uint64_t>::max());
}

// Both counting forms must leave exactly the counts of their plain
// definitions, failures included, for tables with equal cell lengths per row
// (as built by create) and for tables rebuilt from parts with unequal ones,
// below and above the size from which the parallel form uses the pool:
// - sequential: hypothesis by hypothesis, parameter by parameter, stopping
//   at the first failure;
// - parallel: the outcomes in order up to the first absent one, then every
//   column of the hypotheses reached up to its first failure; a missing
//   outcome wins over the columns' errors, else the first column's error.
TEST(Classifier, CountingMatchesDefinitions) {
    const std::vector<std::size_t> counts{2, 3, 4};
    struct Size {
        std::size_t hypotheses;
        double absent_outcome;
    };
    // The larger model has 3 * (kParallelMinCells / 3 + 1) cells, above kParallelMinCells. Its
    // outcome gap rate is far smaller because a record fails when any one of its many outcomes is
    // absent, and both sizes must still yield more than 10 failures and more than 10 successes.
    for (const Size size : {Size{5, 0.04}, Size{nbc::kParallelMinCells / 3 + 1, 0.0003}}) {
        const std::size_t hypotheses = size.hypotheses;
        const auto uniform = make(counts, hypotheses);
        nbc::Array2<nbc::Frequencies> ragged_table(counts.size(), hypotheses, nbc::Frequencies());
        for (std::size_t p = 0; p < counts.size(); ++p)
            for (std::size_t h = 0; h < hypotheses; ++h) ragged_table(p, h) = nbc::Frequencies(counts[p] + h % 2);
        const Classifier<Training> ragged(ragged_table, std::vector<Frequency>(hypotheses));

        for (const Classifier<Training>* start : {&uniform, &ragged}) {
            for (bool parallel : {false, true}) {
                // Each form starts from a fresh copy of the same start, while table and priors
                // carry the expected state that the reference definition updates alongside.
                Classifier<Training> c = *start;
                nbc::Array2<nbc::Frequencies> table = c.frequencies();
                std::vector<Frequency> priors = c.hypothesis_frequencies();
                std::size_t failures = 0, successes = 0;
                for (const auto& r : random_records(150, counts, hypotheses, 5, 0.04, size.absent_outcome)) {
                    std::optional<Error> expected;
                    if (!parallel) {
                        // In the sequential reference a hypothesis's prior is counted before its
                        // column. A failure stops the walk and leaves the changes already applied,
                        // including those of the failing column.
                        for (std::size_t h = 0; h < hypotheses && !expected; ++h) {
                            const auto o = r.get_hypothesis(h);
                            if (!o) {
                                expected = Error::HypothesisNotFound{h};
                                break;
                            }
                            priors[h].add(*o);
                            auto res = nbc::process_hypothesis(table.column(h), r, *o);
                            if (!res) expected = res.error();
                        }
                    } else {
                        std::size_t walked = 0;
                        // In the parallel reference the outcomes are counted up to the first
                        // absent one, and every column reached is processed even after an error,
                        // keeping only the first error. A missing outcome then overrides it at the
                        // next step.
                        for (; walked < hypotheses && r.get_hypothesis(walked); ++walked)
                            priors[walked].add(*r.get_hypothesis(walked));
                        for (std::size_t h = 0; h < walked; ++h) {
                            auto res = nbc::process_hypothesis(table.column(h), r, *r.get_hypothesis(h));
                            if (!res && !expected) expected = res.error();
                        }
                        if (walked < hypotheses) expected = Error::HypothesisNotFound{walked};
                    }
                    auto got = parallel ? c.process_measurement_parallel(r) : c.process_measurement(r);
                    ASSERT_EQ(got.ok(), !expected);
                    if (expected) {
                        ++failures;
                        EXPECT_EQ(got.error(), *expected);
                    } else {
                        ++successes;
                    }
                    // The state is compared after every record, so differing partial counts after
                    // a failure show up at the record that causes them.
                    ASSERT_EQ(c.frequencies(), table) << "parallel " << parallel;
                    ASSERT_EQ(c.hypothesis_frequencies(), priors) << "parallel " << parallel;
                }
                EXPECT_GT(failures, 10u);
                EXPECT_GT(successes, 10u);
            }
        }
    }
}

TEST(Classifier, ParallelPredictionEqualsSequential) {
    for (const auto& [counts, hypotheses] : kModelSizes) {
        auto c = make(counts, hypotheses);
        for (const auto& r : random_records(200, counts, hypotheses, 11, 0.0))
            ASSERT_TRUE(c.process_measurement(r).ok());
        const auto t = std::move(c).build();
        // Queries with absent and invalid values, so that some fail.
        std::size_t failures = 0;
        // Passing 0 hypotheses gives query records with no outcomes, and 5% of their values are
        // absent or one past the domain, so some predictions fail.
        for (const auto& q : random_records(300, counts, 0, 13, 0.05)) {
            auto s = t.predict(q);
            auto p = t.predict_parallel(q);
            ASSERT_EQ(s.ok(), p.ok());
            if (s.ok()) {
                EXPECT_EQ(s.value(), p.value());
                // Bit for bit the single-hypothesis definition.
                for (std::size_t h = 0; h < hypotheses; ++h)
                    ASSERT_EQ(s.value()[h], nbc::predict_single_hypothesis(t.frequencies().column(h),
                                                                           t.hypothesis_frequencies()[h], q)
                                                .value());
            } else {
                ++failures;
                EXPECT_EQ(s.error(), p.error()) << s.error().message() << " vs " << p.error().message();
            }
        }
        EXPECT_GT(failures, 0u);

        // The same with cells of unequal lengths within a row (as a stored model
        // may have), checked against the single-hypothesis definition.
        nbc::Array2<std::vector<CustomFloat>> ragged = t.frequencies();
        // Dropping the last value of parameter 1 in every third column makes that value invalid in
        // those columns only, so whether a query fails depends on which hypothesis is reached.
        for (std::size_t h = 0; h < ragged.cols(); h += 3) ragged(1, h).pop_back();
        const Classifier<Trained> r(ragged, t.hypothesis_frequencies());
        failures = 0;
        for (const auto& q : random_records(300, counts, 0, 17, 0.05)) {
            auto s = r.predict(q);
            auto p = r.predict_parallel(q);
            std::optional<Error> first;
            std::vector<double> expected;
            // The reference stops at the first failing hypothesis, and both forms must report that
            // hypothesis's error.
            for (std::size_t h = 0; h < r.hypotheses_count() && !first; ++h) {
                auto one = nbc::predict_single_hypothesis(ragged.column(h), r.hypothesis_frequencies()[h], q);
                if (one)
                    expected.push_back(one.value());
                else
                    first = one.error();
            }
            ASSERT_EQ(s.ok(), !first);
            ASSERT_EQ(p.ok(), !first);
            if (first) {
                ++failures;
                EXPECT_EQ(s.error(), *first);
                EXPECT_EQ(p.error(), *first);
            } else {
                EXPECT_EQ(s.value(), expected);
                EXPECT_EQ(p.value(), expected);
            }
        }
        EXPECT_GT(failures, 0u);
    }
}

TEST(Classifier, PredictionEdgeCases) {
    struct Case {
        const char* name;
        CustomFloat prior;
        std::vector<std::vector<CustomFloat>> cells;
        FakeRecord record;
        std::optional<double> expected;  // nothing: `error`
        std::optional<Error> error;
    };
    const CustomFloat v1(1.0), v0(0.0);
    // Traced from prior x and cells r: "one parameter" gives 3 * (0.5 / 3) = 0.5 and so 1 / 1.5.
    // "never seen value" gives 4 * (1 / 4) * (1 / 4) = 0.25 and so 0.8. A prior of 0 or infinity
    // settles the answer before any parameter is read, which is why an empty record succeeds.
    const Case cases[] = {
        {"always true: 1 even without parameters", v0, {{v1, v1}}, FakeRecord({}, {}), 1.0, {}},
        {"never true: 0 even without parameters", kInf, {{v1, v1}}, FakeRecord({}, {}), 0.0, {}},
        {"Infinity cell gives 0", CustomFloat(2.0), {{kInf, v1}, {v0, v1}}, FakeRecord({}, {0, 0}), 0.0, {}},
        {"zero cell gives 1", CustomFloat(2.0), {{v0, v1}, {kInf, v1}}, FakeRecord({}, {0, 0}), 1.0, {}},
        {"later parameters not checked after Infinity", CustomFloat(2.0), {{kInf, v1}, {v1, v1}},
         FakeRecord({}, {0, std::nullopt}), 0.0, {}},
        {"later parameters not checked after zero", CustomFloat(2.0), {{v0, v1}, {v1, v1}},
         FakeRecord({}, {0, 9}), 1.0, {}},
        {"one parameter: the prior cancels", CustomFloat(3.0), {{CustomFloat(0.5), v1}}, FakeRecord({}, {0}),
         1.0 / 1.5, {}},
        {"never seen value has odds 1", CustomFloat(4.0), {{v1, CustomFloat(2.0)}, {v1, v1}},
         FakeRecord({}, {0, 1}), 1.0 / (1.0 + 4.0 * (1.0 / 4.0) * (1.0 / 4.0)), {}},
        {"two parameters", CustomFloat(2.0), {{CustomFloat(1.0), v1}, {CustomFloat(4.0), v1}},
         FakeRecord({}, {0, 0}), 1.0 / (1.0 + 2.0 * (1.0 / 2.0) * (4.0 / 2.0)), {}},
        {"missing parameter", CustomFloat(2.0), {{v1, v1}, {v1, v1}}, FakeRecord({}, {1, std::nullopt}), {},
         Error::ParameterNotFound{1}},
        {"invalid value", CustomFloat(2.0), {{v1, v1}, {v1, v1}}, FakeRecord({}, {2, 0}), {},
         Error::InvalidValue{2, 0}},
    };
    for (const auto& c : cases) {
        const auto t = trained(c.prior, c.cells);
        for (bool parallel : {false, true}) {
            auto r = parallel ? t.predict_parallel(c.record) : t.predict(c.record);
            if (c.expected) {
                ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
                EXPECT_DOUBLE_EQ(r.value()[0], *c.expected) << c.name;
            } else {
                ASSERT_FALSE(r.ok()) << c.name;
                EXPECT_EQ(r.error(), *c.error) << c.name;
            }
            // predict_single_hypothesis must succeed or fail exactly when both full forms do.
            auto single = nbc::predict_single_hypothesis(t.frequencies().column(0), c.prior, c.record);
            EXPECT_EQ(single.ok(), r.ok()) << c.name;
        }
    }
}

// Training data where one hypothesis is always true and one never.
TEST(Classifier, TrainedAlwaysAndNeverTrue) {
    auto c = make({2, 3}, 3);
    for (std::size_t v = 0; v < 3; ++v)
        ASSERT_TRUE(c.process_measurement(FakeRecord({true, false, v == 1}, {v % 2, v})).ok());
    const auto t = std::move(c).build();
    EXPECT_EQ(t.hypothesis_frequencies()[0], CustomFloat(0.0));
    EXPECT_EQ(t.hypothesis_frequencies()[1], kInf);
    EXPECT_EQ(t.hypothesis_frequencies()[2], CustomFloat(2.0));
    // Parameter 0 took value 0 twice (records 0 and 2), value 1 once.
    EXPECT_EQ(t.frequencies()(0, 2), (std::vector<CustomFloat>{kInf, CustomFloat(0.0)}));
    EXPECT_EQ(t.frequencies()(1, 2), (std::vector<CustomFloat>{kInf, CustomFloat(0.0), kInf}));

    // A record lacking every parameter: hypotheses 0 and 1 need none, 2 fails.
    auto r = t.predict(FakeRecord({}, {}));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), Error(Error::ParameterNotFound{0}));
    // For hypothesis 2, value 1 of parameter 0 has a zero cell, so the result is 1 and the prior
    // of 2.0 plays no part.
    auto ok = t.predict(FakeRecord({}, {1, 1}));
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(ok.value(), (std::vector<double>{1.0, 0.0, 1.0}));
}

TEST(Classifier, BuildingBlocks) {
    auto c = make({2, 3}, 1);
    nbc::Array2<nbc::Frequencies> table = c.frequencies();
    // process_hypothesis updates a single column in place: with outcome true, value 1 of parameter
    // 0 and value 2 of parameter 1 each become {1, 1}.
    ASSERT_TRUE(nbc::process_hypothesis(table.column(0), FakeRecord({}, {1, 2}), true).ok());
    EXPECT_EQ(table(0, 0)[1], (Frequency{1, 1}));
    EXPECT_EQ(table(1, 0)[2], (Frequency{1, 1}));
    auto bad = nbc::process_hypothesis(table.column(0), FakeRecord({}, {1, 3}), true);
    ASSERT_FALSE(bad.ok());
    // Parameter 1 has three values, so 3 is one past its domain.
    EXPECT_EQ(bad.error(), Error(Error::InvalidValue{3, 1}));
}

TEST(Classifier, RebuiltFromPartsChecksHypothesisCount) {
    // Each of the two columns holds one parameter's cell with the odds {1.0, infinity}.
    nbc::Array2<std::vector<CustomFloat>> table(1, 2, std::vector<CustomFloat>{CustomFloat(1.0), kInf});
    EXPECT_NO_THROW(Classifier<Trained>(table, {CustomFloat(1.0), CustomFloat(1.0)}));
    // The trained constructor panics when the number of priors differs from the table's column
    // count.
    EXPECT_THROW(Classifier<Trained>(table, {CustomFloat(1.0)}), zeb::Panic);
}

}  // namespace
