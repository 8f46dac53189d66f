/*
 * Tests the learning and trained calculators: parameter validation when constructing, error
 * messages, and the counts that process_measurement leaves in the marginals, the hypotheses and
 * the joint table. They also cover the conversion of those counts to FloatProbability on build and
 * the mutual-information matrix. FakeRecord takes hypothesis outcomes first and parameter values
 * second, each optional. One test replays random records against a counting model kept by the test
 * itself and compares the full state after every record.
 */
#include "nupra/ml/calculator.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <random>
#include <vector>

#include "nbc/testing/fake_record.hpp"
#include "nupra/model.hpp"

namespace {

using nupra::ml::FloatProbability;
using nupra::ml::Frequency;
using nupra::ml::InitializationError;
using nupra::ml::LearningCalculator;
using nupra::ml::ProcessingError;
using nupra::ml::TrainedCalculator;

using nbc::testing::FakeRecord;

// A construction error is reported as a test failure carrying its message.
LearningCalculator make(std::vector<std::size_t> counts, std::size_t hypotheses) {
    auto r = LearningCalculator::create_with_counts(counts, hypotheses);
    if (!r) ADD_FAILURE() << r.error().message();
    return std::move(r).value();
}

// Samples are processed in order, and a failing sample is reported without stopping the others.
// build then consumes the calculator.
TrainedCalculator train(std::vector<std::size_t> counts, std::size_t hypotheses,
                        const std::vector<FakeRecord>& samples) {
    auto c = make(std::move(counts), hypotheses);
    for (const auto& s : samples) {
        auto r = c.process_measurement(s);
        if (!r) ADD_FAILURE() << r.error().message();
    }
    return std::move(c).build();
}

// A Frequency is {count, total}: {1,4} gives 0.25, {0,4} gives 0.0, and {0,0} gives unobserved.
TEST(FloatProbability, FromCounts) {
    EXPECT_EQ(FloatProbability::from_frequency({0, 0}), FloatProbability::unobserved());
    EXPECT_EQ(FloatProbability::from_frequency({1, 4}), FloatProbability(0.25));
    EXPECT_EQ(FloatProbability::from_frequency({0, 4}), FloatProbability(0.0));
    EXPECT_EQ(FloatProbability(0.5).as_normal(), 0.5);
    EXPECT_EQ(FloatProbability::unobserved().as_normal(), std::nullopt);
    EXPECT_EQ(FloatProbability::unobserved().value_or(0.5), 0.5);
}

TEST(CalculatorErrors, Messages) {
    EXPECT_EQ(InitializationError(InitializationError::NoParameters{}).message(),
              "There must be at least one parameter");
    EXPECT_EQ(InitializationError(InitializationError::NotEnoughValues{0, 1}).message(),
              "Parameter #0 have only 1 value(s), but at least 2 are required");
    EXPECT_EQ(ProcessingError(ProcessingError::HypothesisNotFound{3}).message(), "Hypothesis #3 not found");
    EXPECT_EQ(ProcessingError(ProcessingError::ParameterNotFound{4}).message(), "Parameter #4 not found");
    EXPECT_EQ(ProcessingError(ProcessingError::InvalidValue{1, 7}).message(),
              "Value 7 is impossible for parameter #1");
}

// The first parameter with fewer than 2 values is reported with its index and count; {2,3,0} gives
// {2,0}. Zero hypotheses is accepted. The joint table is parameters × hypotheses, and each cell
// has one entry per value of its parameter.
TEST(Calculator, ConstructionChecksParameters) {
    struct Case {
        std::vector<std::size_t> counts;
        std::size_t hypotheses;
        std::optional<InitializationError> expected;
    };
    const Case cases[] = {
        {{}, 1, InitializationError::NoParameters{}},
        {{1, 2}, 1, InitializationError::NotEnoughValues{0, 1}},
        {{2, 3, 0}, 1, InitializationError::NotEnoughValues{2, 0}},
        {{2, 3}, 0, std::nullopt},  // no hypotheses: an empty joint table
        {{2, 3}, 4, std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = LearningCalculator::create_with_counts(c.counts, c.hypotheses);
        if (c.expected) {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error(), *c.expected) << r.error().message();
            continue;
        }
        ASSERT_TRUE(r.ok()) << r.error().message();
        EXPECT_EQ(r->joint().rows(), c.counts.size());
        EXPECT_EQ(r->joint().cols(), c.hypotheses);
        EXPECT_EQ(r->hypotheses().size(), c.hypotheses);
        for (std::size_t p = 0; p < c.counts.size(); ++p) {
            EXPECT_EQ(r->marginals()[p].size(), c.counts[p]);
            for (std::size_t h = 0; h < c.hypotheses; ++h) EXPECT_EQ(r->joint()(p, h).size(), c.counts[p]);
        }
    }
}

// A discrete parameter with a single value fails at index 0. The test expects the Float8 parameter
// with three bounds to have 4 values and the Bool parameter to have 2.
TEST(Calculator, ConstructionFromDescriptionParameters) {
    using nupra::ParameterType;
    const std::vector<nupra::Parameter> single{{"d", ParameterType::DiscreteInteger{{4}}},
                                               {"b", ParameterType::Bool{}}};
    auto bad = LearningCalculator::create(single, 1);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), InitializationError(InitializationError::NotEnoughValues{0, 1}));
    EXPECT_FALSE(LearningCalculator::create(std::vector<nupra::Parameter>{}, 1).ok());

    const std::vector<nupra::Parameter> good{{"f", ParameterType::Float8{{0.5, 1.5, 2.5}}},
                                             {"b", ParameterType::Bool{}}};
    auto ok = LearningCalculator::create(good, 2);
    ASSERT_TRUE(ok.ok()) << ok.error().message();
    EXPECT_EQ(ok->marginals()[0].size(), 4u);
    EXPECT_EQ(ok->joint()(1, 1).size(), 2u);
}

// Parameter 0 takes the values 0,1,1, so value 0 counts {1,3}. Joint counts record whether the
// hypothesis was true among the records having that value. For parameter 0 value 1 under
// hypothesis 0, the outcomes are true then false, so the count is {1,2}. Parameter 1 never takes
// value 1, so its {0,0} joint count becomes unobserved after build.
TEST(Calculator, CountsMarginalsHypothesesAndJoint) {
    auto c = make({2, 3}, 2);
    const FakeRecord samples[] = {
        FakeRecord({true, false}, {0, 2}),
        FakeRecord({true, true}, {1, 2}),
        FakeRecord({false, true}, {1, 0}),
    };
    for (const auto& s : samples) ASSERT_TRUE(c.process_measurement(s).ok());
    EXPECT_EQ(c.marginals()[0][0].value, (Frequency{1, 3}));
    EXPECT_EQ(c.marginals()[0][1].value, (Frequency{2, 3}));
    EXPECT_EQ(c.marginals()[1][1].value, (Frequency{0, 3}));
    EXPECT_EQ(c.marginals()[1][2].value, (Frequency{2, 3}));
    EXPECT_EQ(c.hypotheses()[0], (Frequency{2, 3}));
    EXPECT_EQ(c.hypotheses()[1], (Frequency{2, 3}));
    EXPECT_EQ(c.joint()(0, 0)[1].value, (Frequency{1, 2}));
    EXPECT_EQ(c.joint()(1, 1)[2].value, (Frequency{1, 2}));
    EXPECT_EQ(c.joint()(1, 1)[1].value, (Frequency{0, 0}));

    const auto t = std::move(c).build();
    EXPECT_EQ(t.marginals()[0][1].value, FloatProbability(2.0 / 3.0));
    EXPECT_EQ(t.joint()(1, 1)[1].value, FloatProbability::unobserved());
    EXPECT_EQ(t.joint()(1, 1)[2].value, FloatProbability(0.5));
}

TEST(Calculator, CountingFailures) {
    struct Case {
        const char* name;
        FakeRecord record;
        ProcessingError expected;
    };
    // Parameters are checked before hypotheses, so a record with no hypotheses and no parameter 0
    // reports the parameter. A value of 3 for a parameter with 3 values is refused as
    // InvalidValue{1,3}.
    const Case cases[] = {
        {"missing parameter", FakeRecord({true}, {0, std::nullopt}), ProcessingError::ParameterNotFound{1}},
        {"parameters before hypotheses", FakeRecord({}, {std::nullopt}), ProcessingError::ParameterNotFound{0}},
        {"missing hypothesis", FakeRecord({true}, {0, 1}), ProcessingError::HypothesisNotFound{1}},
        {"invalid value", FakeRecord({true, true}, {0, 3}), ProcessingError::InvalidValue{1, 3}},
    };
    for (const auto& c : cases) {
        auto calc = make({2, 3}, 2);
        auto r = calc.process_measurement(c.record);
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error(), c.expected) << c.name << ": " << r.error().message();
    }
    // A value beyond the domain only raises the marginal totals before the
    // joint pass refuses it.
    auto calc = make({2, 3}, 2);
    ASSERT_FALSE(calc.process_measurement(FakeRecord({true, true}, {0, 3})).ok());
    // Every value's total rose by one while none of them counted the out-of-range value 3.
    for (const auto& e : calc.marginals()[1]) EXPECT_EQ(e.value, (Frequency{0, 1}));
}

// Counting must leave exactly the counts of the definition, failures
// included: marginals of every parameter (stopping at the first absent one),
// then hypothesis by hypothesis its outcome and its joint cells, stopping at
// the first failure.
TEST(Calculator, CountingMatchesDefinition) {
    const std::vector<std::size_t> counts{2, 3, 4};
    const std::size_t hypotheses = 5;
    auto calc = make(counts, hypotheses);
    std::vector<std::vector<Frequency>> marginals;
    for (std::size_t n : counts) marginals.emplace_back(n);
    std::vector<Frequency> hyps(hypotheses);
    std::vector<std::vector<std::vector<Frequency>>> joint(counts.size());  // [p][h][v]
    for (std::size_t p = 0; p < counts.size(); ++p)
        joint[p].assign(hypotheses, std::vector<Frequency>(counts[p]));

    // The seed is fixed. gap drops an entry with a 3% chance. The inner gap widens the range to
    // counts[p], so a value can fall just outside its domain.
    std::mt19937 rng(3);
    std::bernoulli_distribution coin(0.4), gap(0.03);
    std::size_t failures = 0, successes = 0;
    for (int i = 0; i < 500; ++i) {
        std::vector<std::optional<bool>> h(hypotheses);
        for (auto& x : h) x = gap(rng) ? std::nullopt : std::optional<bool>(coin(rng));
        std::vector<std::optional<std::size_t>> v(counts.size());
        for (std::size_t p = 0; p < counts.size(); ++p)
            v[p] = gap(rng) ? std::nullopt
                            : std::optional<std::size_t>(std::uniform_int_distribution<std::size_t>(
                                  0, counts[p] - (gap(rng) ? 0 : 1))(rng));
        const FakeRecord r(h, v);

        std::optional<ProcessingError> expected;
        for (std::size_t p = 0; p < counts.size() && !expected; ++p) {
            if (!v[p]) {
                expected = ProcessingError::ParameterNotFound{p};
                break;
            }
            for (std::size_t j = 0; j < counts[p]; ++j) marginals[p][j].add(j == *v[p]);
        }
        for (std::size_t k = 0; k < hypotheses && !expected; ++k) {
            if (!h[k]) {
                expected = ProcessingError::HypothesisNotFound{k};
                break;
            }
            // The hypothesis count is raised before its parameter values are checked, so a record
            // that later fails on an invalid value still leaves this count.
            hyps[k].add(*h[k]);
            for (std::size_t p = 0; p < counts.size(); ++p) {
                if (*v[p] >= counts[p]) {
                    expected = ProcessingError::InvalidValue{p, *v[p]};
                    break;
                }
                joint[p][k][*v[p]].add(*h[k]);
            }
        }

        auto got = calc.process_measurement(r);
        ASSERT_EQ(got.ok(), !expected);
        if (expected) {
            ++failures;
            EXPECT_EQ(got.error(), *expected) << got.error().message();
        } else {
            ++successes;
        }
        // The full state is compared after every record, so the partial counts a failing record
        // leaves are checked as well.
        for (std::size_t p = 0; p < counts.size(); ++p) {
            for (std::size_t j = 0; j < counts[p]; ++j) ASSERT_EQ(calc.marginals()[p][j].value, marginals[p][j]);
            for (std::size_t k = 0; k < hypotheses; ++k)
                for (std::size_t j = 0; j < counts[p]; ++j) ASSERT_EQ(calc.joint()(p, k)[j].value, joint[p][k][j]);
        }
        ASSERT_EQ(calc.hypotheses(), hyps);
    }
    // Both paths must be exercised many times for the comparison to mean anything.
    EXPECT_GT(failures, 20u);
    EXPECT_GT(successes, 20u);
}

// Each parameter's entry in column h is compared within 1e-12.
void expect_column(const nbc::Array2<double>& mi, std::size_t h, std::vector<double> expected) {
    ASSERT_EQ(mi.rows(), expected.size());
    for (std::size_t p = 0; p < expected.size(); ++p)
        EXPECT_NEAR(mi(p, h), expected[p], 1e-12) << "parameter " << p << " hypothesis " << h;
}

// The test expects MI = E_h - C. Parameter 0 determines hypothesis 0 exactly, so E_h = 1 and C =
// 0, giving an MI of 1.
TEST(MutualInformation, Examples) {
    // Parameter 0 (2 values) determines hypothesis 0 exactly, q = 0.5;
    // parameter 1 (4 values) is independent of it; hypothesis 1 is always
    // true.
    std::vector<FakeRecord> samples;
    for (std::size_t i = 0; i < 8; ++i)
        samples.emplace_back(std::vector<std::optional<bool>>{i % 2 == 0, true},
                             std::vector<std::optional<std::size_t>>{i % 2, (i / 2) % 4});
    const auto t = train({2, 4}, 2, samples);
    const auto mi = t.mutual_information_matrix();
    ASSERT_EQ(mi.cols(), 2u);
    // Parameter 1 values each seen twice, once true once false: C = 1.
    expect_column(mi, 0, {1.0, 0.0});
    // Always true: E_h = 0, and every observed a_j is 1.
    expect_column(mi, 1, {0.0, 0.0});
}

// The unseen value has a marginal of 0.0 and an unobserved joint count. Parameter 0 still decides
// the hypothesis exactly, so the MI is 1.
TEST(MutualInformation, UnseenValueContributesNothing) {
    // Parameter 0 has 3 values; value 2 never occurs.
    const std::vector<FakeRecord> samples = {
        FakeRecord({true}, {0}), FakeRecord({false}, {1}), FakeRecord({true}, {0}), FakeRecord({false}, {1})};
    const auto t = train({3}, 1, samples);
    EXPECT_EQ(t.marginals()[0][2].value, FloatProbability(0.0));
    EXPECT_EQ(t.joint()(0, 0)[2].value, FloatProbability::unobserved());
    expect_column(t.mutual_information_matrix(), 0, {1.0});
}

TEST(MutualInformation, NoSamples) {
    // Everything unobserved: E_h = 1, C = n_p * 0.5.
    const auto t = train({2, 4, 3}, 2, {});
    const auto mi = t.mutual_information_matrix();
    // The expected values are 1 - n_p·0.5: 0 for 2 values, -1 for 4 and -0.5 for 3.
    expect_column(mi, 0, {0.0, -1.0, -0.5});
    expect_column(mi, 1, {0.0, -1.0, -0.5});
}

TEST(MutualInformation, PartialDependence) {
    // Hypothesis true in 3 of 4 samples; parameter value 0 always with it
    // true (2 samples), value 1 half the time.
    const std::vector<FakeRecord> samples = {
        FakeRecord({true}, {0}), FakeRecord({true}, {0}), FakeRecord({true}, {1}), FakeRecord({false}, {1})};
    const auto t = train({2}, 1, samples);
    const double q = 0.75;
    // e ≈ 0.811, so the expected MI is about 0.311.
    const double e = -q * std::log2(q) - (1 - q) * std::log2(1 - q);
    expect_column(t.mutual_information_matrix(), 0, {e - 0.5 * 1.0});
}

// With no hypotheses, a record holding only parameter values is processed, and the matrix keeps
// one row per parameter with no columns.
TEST(MutualInformation, NoHypotheses) {
    const auto t = train({2, 2}, 0, {FakeRecord({}, {0, 1})});
    const auto mi = t.mutual_information_matrix();
    EXPECT_EQ(mi.rows(), 2u);
    EXPECT_EQ(mi.cols(), 0u);
}

}  // namespace
