// The dependency model: choosing dependencies from mutual information,
// counting samples into the per-hypothesis tables, training and prediction.
#include "nupra/ml/model.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "nbc/testing/fake_record.hpp"
#include "nupra/ml/calculator.hpp"
#include "zebx/pure/error.hpp"
#include "zebx/pure/panic.hpp"

namespace nupra::ml {
namespace {

using TestRecord = nbc::testing::ValuesFirstRecord;

// Lays the information values out as a one-column matrix, one row per parameter, so the model has
// exactly one hypothesis.
LearningModel model_from_column(std::vector<double> information, std::vector<std::size_t> counts,
                                std::uint64_t max_dependencies, std::uint64_t max_variants) {
    nbc::Array2<double> matrix(information.size(), 1, information);
    return LearningModel::from_information(matrix, VariablesData(std::move(counts)), max_dependencies,
                                           max_variants);
}

// Parameters are ranked by descending information, ties by ascending position, and are taken in
// that order. Taking stops when max_dependencies are held or when the next candidate would push
// the product of value counts past max_variants; the first such candidate ends the choice. The
// table then holds one entry per value combination.
TEST(ModelConstruction, DependenciesFollowInformationWithinTheLimits) {
    struct Case {
        const char* name;
        std::vector<double> information;
        std::vector<std::size_t> counts;
        std::uint64_t max_dependencies;
        std::uint64_t max_variants;
        std::vector<std::size_t> dependencies;
        std::size_t table;
    };
    // Information 0.1, 0.3, 0.2 ranks parameters 1, 2, 0, so two of them give {1, 2} with 3 × 4 =
    // 12 entries; with max_variants 10 that 12 is too many, leaving {1} and 3 entries. In "stops
    // at the first that exceeds", 2 × 5 = 10 > 9 ends the choice, although parameter 2 (2 × 2)
    // would fit. With radices of 2^40, a second one makes 2^80, beyond 64 bits, and must count as
    // exceeding rather than wrap.
    const std::vector<Case> cases{
        {"two best fit", {0.1, 0.3, 0.2}, {2, 3, 4}, 2, 50000, {1, 2}, 12},
        {"3 x 4 exceeds 10", {0.1, 0.3, 0.2}, {2, 3, 4}, 2, 10, {1}, 3},
        {"budget of five takes all", {0.1, 0.3, 0.2}, {2, 3, 4}, 5, 50000, {1, 2, 0}, 24},
        {"no budget", {0.1, 0.3, 0.2}, {2, 3, 4}, 0, 50000, {}, 1},
        {"equal information: ascending positions", {0.2, 0.5, 0.2, 0.5}, {2, 2, 2, 2}, 3, 50000, {1, 3, 0}, 8},
        {"first too big alone: none", {0.1, 0.9}, {2, 7}, 3, 6, {}, 1},
        {"stops at the first that exceeds", {0.9, 0.5, 0.1}, {2, 5, 2}, 3, 9, {0}, 2},
        {"negative information ranks last", {-1.0, 0.0}, {2, 2}, 1, 50000, {1}, 2},
        {"max_variants 0: none", {0.3, 0.2}, {2, 2}, 2, 0, {}, 1},
        {"exactly max_variants", {0.3, 0.2}, {3, 4}, 2, 12, {0, 1}, 12},
        {"huge radices do not overflow", {0.3, 0.2, 0.1}, {1ULL << 40, 1ULL << 40, 2}, 3,
         ~std::uint64_t{0}, {0}, std::size_t{1} << 40},
    };
    for (const auto& c : cases) {
        // Tables above 2^30 entries are not built; only the choice itself, from
        // dependencies_by_information, is compared.
        if (c.table > (std::size_t{1} << 30)) {
            // Check the choice only; the table would not fit in a test.
            EXPECT_EQ(dependencies_by_information(c.information, VariablesData(c.counts),
                                                  c.max_dependencies, c.max_variants),
                      c.dependencies)
                << c.name;
            continue;
        }
        const LearningModel m = model_from_column(c.information, c.counts, c.max_dependencies, c.max_variants);
        ASSERT_EQ(m.hypotheses_models().size(), 1U) << c.name;
        EXPECT_EQ(m.hypotheses_models()[0].dependencies, c.dependencies) << c.name;
        EXPECT_EQ(m.hypotheses_models()[0].model.data_table.size(), c.table) << c.name;
        // The model keeps the value counts it was given unchanged.
        EXPECT_EQ(m.variables_data().counts(), c.counts) << c.name;
    }
}

// Column 0 (0.9, 0.2, 0.1) gives {0, 1} and column 1 (0.1, 0.3, 0.8) gives {2, 1}, so dependencies
// keep their ranking order rather than being sorted.
TEST(ModelConstruction, EachHypothesisUsesItsOwnColumn) {
    // Rows are parameters, columns hypotheses.
    nbc::Array2<double> matrix(3, 2, std::vector<double>{0.9, 0.1,  //
                                                         0.2, 0.3,  //
                                                         0.1, 0.8});
    const LearningModel m = LearningModel::from_information(matrix, VariablesData({2, 2, 2}), 2, 50000);
    EXPECT_EQ(m.hypotheses_models()[0].dependencies, (std::vector<std::size_t>{0, 1}));
    EXPECT_EQ(m.hypotheses_models()[1].dependencies, (std::vector<std::size_t>{2, 1}));
}

TEST(ModelConstruction, FromCalculatorPicksTheDeterminingParameter) {
    // Parameter 1 determines hypothesis 0 exactly; parameter 0 is noise.
    auto calc = LearningCalculator::create_with_counts(std::vector<std::size_t>{2, 3}, 1);
    ASSERT_TRUE(calc.ok());
    const std::size_t noise[] = {0, 1, 1, 0, 1, 0};
    const std::size_t value[] = {0, 1, 2, 0, 1, 2};
    // Each record pairs the two parameter values with one hypothesis outcome, true exactly when
    // parameter 1 is 1.
    for (int i = 0; i < 6; ++i) {
        TestRecord r({noise[i], value[i]}, {value[i] == 1});
        ASSERT_TRUE(calc->process_measurement(r).ok());
    }
    const TrainedCalculator trained = std::move(*calc).build();
    // With one dependency allowed, parameter 1 must be taken, giving a table of its 3 values; the
    // value counts come from the calculator.
    const LearningModel m = LearningModel::from_calculator(trained, 1, 50000);
    EXPECT_EQ(m.variables_data().counts(), (std::vector<std::size_t>{2, 3}));
    EXPECT_EQ(m.hypotheses_models()[0].dependencies, std::vector<std::size_t>{1});
    EXPECT_EQ(m.hypotheses_models()[0].model.data_table.size(), 3U);
}

// A calculator with zero hypotheses is a fault, not an error result: from_calculator throws
// zeb::Panic with this fixed text.
TEST(ModelConstruction, CalculatorWithoutHypothesesIsAFault) {
    auto calc = LearningCalculator::create_with_counts(std::vector<std::size_t>{2, 3}, 0);
    ASSERT_TRUE(calc.ok());
    const TrainedCalculator trained = std::move(*calc).build();
    try {
        (void)LearningModel::from_calculator(trained, 5, 50000);
        FAIL() << "no fault";
    } catch (const zeb::Panic& p) {
        EXPECT_EQ(p.text(), "There is always at least one hypothesis");
    }
}

// Counts at mixed-radix indices, then checks the trained probabilities and lookups from those same
// counts.
TEST(HypothesisInfo, CountsAtTheMixedRadixIndexAndTrains) {
    const VariablesData vars({3, 4, 2});
    // Dependencies [2, 1]: radices 2 and 4, the first the most significant.
    LearningHypothesisInfo info = LearningHypothesisInfo::with_dependencies({2, 1}, vars);
    ASSERT_EQ(info.model.data_table.size(), 8U);
    // The buffer's earlier contents do not matter: each lookup overwrites it with the digits in
    // dependency order, so after the last record (v2 = 0, v1 = 0) it holds {0, 0}.
    std::vector<std::size_t> scratch{99, 98};
    // index = v2 * 4 + v1
    ASSERT_TRUE(info.add_measurement(vars, TestRecord({0, 3, 1}, {}), true, scratch).ok());
    ASSERT_TRUE(info.add_measurement(vars, TestRecord({2, 3, 1}, {}), false, scratch).ok());
    ASSERT_TRUE(info.add_measurement(vars, TestRecord({1, 0, 0}, {}), true, scratch).ok());
    EXPECT_EQ(scratch, (std::vector<std::size_t>{0, 0}));
    const auto& entries = info.model.data_table.entries();
    // A Frequency holds positive then total, as the debug form below shows.
    EXPECT_EQ(entries[7], (Frequency{1, 2}));
    EXPECT_EQ(entries[0], (Frequency{1, 1}));
    for (std::size_t i = 1; i < 7; ++i) EXPECT_EQ(entries[i], Frequency{}) << i;

    // build consumes the counts; each entry becomes positive/total, so 1/2 and 1/1, and an entry
    // with total 0 becomes unobserved.
    const TrainedHypothesisInfo trained = std::move(info).build();
    EXPECT_EQ(trained.dependencies, (std::vector<std::size_t>{2, 1}));
    const auto& probs = trained.model.data_table.entries();
    EXPECT_EQ(probs[7], FloatProbability(0.5));
    EXPECT_EQ(probs[0], FloatProbability(1.0));
    EXPECT_EQ(probs[3], FloatProbability::unobserved());

    // {0,3,1} reads entry 7 again (0.5); {0,2,1} reads 1 × 4 + 2 = 6, which no record reached.
    auto p = trained.predict(vars, TestRecord({0, 3, 1}, {}), scratch);
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(*p, FloatProbability(0.5));
    auto unseen = trained.predict(vars, TestRecord({0, 2, 1}, {}), scratch);
    ASSERT_TRUE(unseen.ok());
    EXPECT_TRUE(unseen->is_unobserved());
}

// Dependencies {0, 1} over value counts {3, 4} give the index v0 × 4 + v1 over 12 entries.
TEST(HypothesisInfo, LookupFailures) {
    const VariablesData vars({3, 4});
    LearningHypothesisInfo info = LearningHypothesisInfo::with_dependencies({0, 1}, vars);
    std::vector<std::size_t> scratch;

    // An absent dependency value is reported with its parameter position.
    auto missing = info.add_measurement(vars, TestRecord({1, std::nullopt}, {}), true, scratch);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), hypothesis::ProcessingError(hypothesis::ParameterNotFound{1}));
    EXPECT_EQ(missing.error().message(), "Parameter #1 not found");

    // 3 * 4 + 0 = 12 is beyond the 12 entries: nothing is counted.
    auto beyond = info.add_measurement(vars, TestRecord({3, 0}, {}), true, scratch);
    ASSERT_FALSE(beyond.ok());
    EXPECT_EQ(beyond.error(), hypothesis::ProcessingError(hypothesis::InvalidDigits{{3, 0}}));
    EXPECT_EQ(beyond.error().message(),
              "Impossible combination of digits (values of the variables) encountered: [3, 0]");
    for (const auto& e : info.model.data_table.entries()) EXPECT_EQ(e, Frequency{});

    // A digit beyond its radix that still lands inside the table is counted
    // where its index points (digits are not checked against the radices).
    ASSERT_TRUE(info.add_measurement(vars, TestRecord({0, 5}, {}), true, scratch).ok());
    EXPECT_EQ(info.model.data_table.entries()[5], (Frequency{1, 1}));

    const TrainedHypothesisInfo trained = std::move(info).build();
    // {7, 1} gives 7 × 4 + 1 = 29, beyond the 12 entries, so prediction fails as counting does,
    // reporting the digits.
    auto p = trained.predict(vars, TestRecord({7, 1}, {}), scratch);
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().message(),
              "Impossible combination of digits (values of the variables) encountered: [7, 1]");
}

TEST(HypothesisInfo, StoredTableShorterThanItsCombinations) {
    // A table read back from storage is not checked; a lookup beyond it is
    // reported, never read.
    const VariablesData vars({2, 2});
    const TrainedHypothesisInfo info(HypothesisModel<Trained>{DataTable<FloatProbability>({FloatProbability(0.25)})},
                                     {0});
    std::vector<std::size_t> scratch;
    // With the single dependency 0, the index is the value of parameter 0: 0 reads the one entry,
    // and 1 is beyond it.
    EXPECT_EQ(*info.predict(vars, TestRecord({0, 0}, {}), scratch), FloatProbability(0.25));
    EXPECT_FALSE(info.predict(vars, TestRecord({1, 0}, {}), scratch).ok());
}

TEST(HypothesisInfo, StoredDependencyBeyondTheValueCounts) {
    // A stored dependency the value counts do not cover is a parameter the
    // model cannot read, even when the record has a value for it.
    const VariablesData vars({2});
    const TrainedHypothesisInfo info(
        HypothesisModel<Trained>{DataTable<FloatProbability>({FloatProbability(0.25), FloatProbability(0.5)})}, {0, 3});
    std::vector<std::size_t> scratch;
    auto p = info.predict(vars, TestRecord({0, 1, 1, 1}, {}), scratch);
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error(), hypothesis::ProcessingError(hypothesis::ParameterNotFound{3}));
    EXPECT_EQ(p.error().message(), "Parameter #3 not found");
}

TEST(ModelLearning, ProcessMeasurementErrors) {
    nbc::Array2<double> matrix(2, 2, std::vector<double>{0.1, 0.9,  //
                                                         0.2, 0.8});
    // Rows are parameters, so hypothesis 0's column (0.1, 0.2) ranks parameter 1 first and
    // hypothesis 1's (0.9, 0.8) ranks parameter 0 first.
    LearningModel m = LearningModel::from_information(matrix, VariablesData({2, 2}), 1, 50000);
    // Hypothesis 0 depends on parameter 1, hypothesis 1 on parameter 0.
    ASSERT_EQ(m.hypotheses_models()[0].dependencies, std::vector<std::size_t>{1});
    ASSERT_EQ(m.hypotheses_models()[1].dependencies, std::vector<std::size_t>{0});

    // A missing hypothesis outcome is reported at the model level with its position and carries no
    // underlying cause.
    auto no_hyp = m.process_measurement(TestRecord({0, 0}, {true, std::nullopt}));
    ASSERT_FALSE(no_hyp.ok());
    EXPECT_EQ(no_hyp.error(), model::ProcessingError(model::HypothesisNotFound{1}));
    EXPECT_EQ(no_hyp.error().message(), "Hypothesis #1 not found");
    EXPECT_EQ(no_hyp.error().cause(), nullptr);

    // Parameter 0 missing: hypothesis 0 (depends on 1) succeeds, hypothesis 1 fails.
    auto no_param = m.process_measurement(TestRecord({std::nullopt, 1}, {true, false}));
    // A failure inside a hypothesis is wrapped with that hypothesis's position; the hypothesis
    // error becomes its cause, which chain_of_causes renders line by line.
    ASSERT_FALSE(no_param.ok());
    EXPECT_EQ(no_param.error(), model::ProcessingError(model::HypothesisProcessing{
                                    1, hypothesis::ProcessingError(hypothesis::ParameterNotFound{0})}));
    EXPECT_EQ(zeb::chain_of_causes(no_param.error()),
              "Hypothesis #1 processing error\nCaused by:\n  -> Parameter #0 not found");

    // Counts made before a failure stay: hypothesis 0 counted both records.
    EXPECT_EQ(m.hypotheses_models()[0].model.data_table.entries()[0], (Frequency{1, 1}));
    // Hypothesis 0 counted the first record at entry 0, though that record failed on hypothesis 1,
    // and the second at entry 1. Hypothesis 1 counted nothing, so a failure does not undo counts
    // already made.
    EXPECT_EQ(m.hypotheses_models()[0].model.data_table.entries()[1], (Frequency{1, 1}));
    EXPECT_EQ(m.hypotheses_models()[1].model.data_table.entries()[0], Frequency{});
}

TEST(ModelLearning, LearnsAndPredicts) {
    nbc::Array2<double> matrix(2, 2, std::vector<double>{0.9, 0.0,  //
                                                         0.1, 0.0});
    LearningModel m = LearningModel::from_information(matrix, VariablesData({2, 3}), 1, 50000);
    // Hypothesis 0 depends on parameter 0; hypothesis 1 (all-equal
    // information) on parameter 0 as well.
    const std::vector<TestRecord> samples{
        TestRecord({0, 0}, {true, false}),
        TestRecord({0, 1}, {false, false}),
        TestRecord({0, 2}, {true, true}),
        TestRecord({1, 0}, {true, true}),
    };
    for (const auto& r : samples) ASSERT_TRUE(m.process_measurement(r).ok());
    const TrainedModel t = std::move(m).build();
    // Three records have parameter 0 = 0: hypothesis 0 is true in two (2/3) and hypothesis 1 in
    // one (1/3). The single record with parameter 0 = 1 is true for both, giving 1.0 each.
    // Parameter 1 is no dependency, so its value is not read.
    auto p0 = t.predict(TestRecord({0, 2}, {}));
    ASSERT_TRUE(p0.ok());
    EXPECT_EQ(*p0, (std::vector<FloatProbability>{FloatProbability(2.0 / 3), FloatProbability(1.0 / 3)}));
    auto p1 = t.predict(TestRecord({1, 0}, {}));
    EXPECT_EQ(*p1, (std::vector<FloatProbability>{FloatProbability(1.0), FloatProbability(1.0)}));
    // A trained model carries no outcomes: prediction never reads them.
    EXPECT_EQ(t.variables_data().counts(), (std::vector<std::size_t>{2, 3}));
}

TEST(ModelLearning, NoDependencyTableIsTheOverallFrequency) {
    // Counts {7} with max_variants 6: the only parameter would need 7 > 6 combinations, so none is
    // taken. The single entry counts every record, and 3 positive of 5 gives 0.6.
    LearningModel m = model_from_column({0.5}, {7}, 3, 6);
    ASSERT_TRUE(m.hypotheses_models()[0].dependencies.empty());
    for (bool o : {true, false, false, true, true}) {
        ASSERT_TRUE(m.process_measurement(TestRecord({}, {o})).ok());
    }
    const TrainedModel t = std::move(m).build();
    ASSERT_EQ(t.hypotheses_models()[0].model.data_table.size(), 1U);
    // A record without any parameter value still predicts.
    EXPECT_EQ(*t.predict(TestRecord({}, {})), std::vector<FloatProbability>{FloatProbability(0.6)});
}

// A trained model with `hypotheses` hypotheses over 4 parameters of 3
// values; hypothesis h depends on parameters (h % 4) and ((h + 1) % 4).
TrainedModel wide_model(std::size_t hypotheses) {
    // Each table has 3 × 3 = 9 entries for its two dependencies. Entry h % 9 stays unobserved and
    // the rest are (i + h)/100, so hypotheses differ in content.
    const VariablesData vars({3, 3, 3, 3});
    std::vector<TrainedHypothesisInfo> infos;
    for (std::size_t h = 0; h < hypotheses; ++h) {
        std::vector<FloatProbability> entries;
        for (std::size_t i = 0; i < 9; ++i) {
            entries.push_back(i == h % 9 ? FloatProbability::unobserved()
                                         : FloatProbability(static_cast<double>(i + h) / 100.0));
        }
        infos.emplace_back(HypothesisModel<Trained>{DataTable<FloatProbability>(std::move(entries))},
                           std::vector<std::size_t>{h % 4, (h + 1) % 4});
    }
    return TrainedModel(std::move(infos), vars);
}

// For each size, the first two values take all nine combinations, the third is derived from them
// and the fourth is fixed at 2. predict_parallel must return the same vector, in hypothesis order,
// as predict.
TEST(ModelPrediction, ParallelEqualsSequential) {
    // Below and above the size from which the pool is used.
    for (std::size_t hypotheses : {1U, 2U, 7U, 64U, 200U, 1000U}) {
        const TrainedModel t = wide_model(hypotheses);
        for (std::size_t a = 0; a < 3; ++a) {
            for (std::size_t b = 0; b < 3; ++b) {
                const TestRecord r({a, b, (a + b) % 3, 2}, {});
                auto seq = t.predict(r);
                auto par = t.predict_parallel(r);
                ASSERT_TRUE(seq.ok());
                ASSERT_TRUE(par.ok());
                EXPECT_EQ(*seq, *par) << hypotheses << " hypotheses";
                EXPECT_EQ(seq->size(), hypotheses);
            }
        }
    }
}

// Both forms must report the error of the lowest-numbered failing hypothesis, whether or not
// hypotheses run in the pool.
TEST(ModelPrediction, FailuresAreTheFirstHypothesisErrorInBothForms) {
    // Below and above the size from which the pool is used.
    for (std::size_t hypotheses : {64U, 300U}) {
        const TrainedModel t = wide_model(hypotheses);
        struct Case {
            const char* name;
            std::vector<std::optional<std::size_t>> values;
            hypothesis::ProcessingError expected;
        };
        // For {5, 1, 1, 1}, hypothesis 0 reads digits [5, 1], index 5 × 3 + 1 = 16, beyond its 9
        // entries.
        const std::vector<Case> cases{
            // Hypothesis 0 reads parameters 0 and 1 first.
            {"parameter 1 missing", {0, std::nullopt, 0, 0}, hypothesis::ProcessingError(hypothesis::ParameterNotFound{1})},
            // Hypothesis 2 is the first to read parameter 3 (as its second dependency).
            {"parameter 3 missing", {0, 0, 0, std::nullopt}, hypothesis::ProcessingError(hypothesis::ParameterNotFound{3})},
            {"value beyond the table", {5, 1, 1, 1}, hypothesis::ProcessingError(hypothesis::InvalidDigits{{5, 1}})},
        };
        for (const auto& c : cases) {
            const TestRecord r(c.values, {});
            auto seq = t.predict(r);
            auto par = t.predict_parallel(r);
            ASSERT_FALSE(seq.ok()) << c.name;
            ASSERT_FALSE(par.ok()) << c.name;
            EXPECT_EQ(seq.error(), c.expected) << c.name;
            EXPECT_EQ(par.error(), c.expected) << c.name;
        }
    }
}

// With no hypotheses, both forms succeed with an empty vector, whatever the record holds.
TEST(ModelPrediction, EmptyModelPredictsNothing) {
    const TrainedModel t(std::vector<TrainedHypothesisInfo>{}, VariablesData({2}));
    EXPECT_TRUE(t.predict(TestRecord({}, {}))->empty());
    EXPECT_TRUE(t.predict_parallel(TestRecord({}, {}))->empty());
}

// Information 0.2, 0.1 with one dependency picks parameter 0, so the table has two entries and the
// record {1, 0} counts at entry 1. The one-line form joins members with ", "; the pretty form
// indents four spaces per level and ends each member with a comma. After build, entry 0 (total 0)
// prints as Unobserved and entry 1 as Normal(1).
TEST(ModelDebugForm, OneLineAndPretty) {
    LearningModel m = model_from_column({0.2, 0.1}, {2, 3}, 1, 50000);
    ASSERT_TRUE(m.process_measurement(TestRecord({1, 0}, {true})).ok());
    EXPECT_EQ(m.debug_string(false),
              "Model { hypotheses_models: [HypothesisInfo { model: HypothesisModel { data_table: "
              "DataTable([Frequency { positive: 0, total: 0 }, Frequency { positive: 1, total: 1 }]) }, "
              "dependencies: [0] }], variables_data: VariablesData([2, 3]) }");
    const TrainedModel t = std::move(m).build();
    EXPECT_EQ(t.debug_string(true),
              "Model {\n"
              "    hypotheses_models: [\n"
              "        HypothesisInfo {\n"
              "            model: HypothesisModel {\n"
              "                data_table: DataTable([Unobserved, Normal(1)]),\n"
              "            },\n"
              "            dependencies: [0],\n"
              "        },\n"
              "    ],\n"
              "    variables_data: VariablesData([2, 3]),\n"
              "}");
    const TrainedModel empty(std::vector<TrainedHypothesisInfo>{}, VariablesData());
    EXPECT_EQ(empty.debug_string(true), "Model {\n    hypotheses_models: [],\n    variables_data: VariablesData([]),\n}");
    EXPECT_EQ(empty.debug_string(false), "Model { hypotheses_models: [], variables_data: VariablesData([]) }");
}

// Counts the parameter reads that reach it.
class CountingRecord final : public nupra::Record {
public:
    // parameter_value is const, so the counter is mutable. Every hypothesis outcome is true, and
    // positions beyond the given values are absent.
    explicit CountingRecord(std::vector<std::optional<std::size_t>> values) : values_(std::move(values)) {}
    std::optional<bool> get_hypothesis(std::size_t) const override { return true; }
    std::optional<std::size_t> parameter_value(std::size_t id) const override {
        ++reads;
        return id < values_.size() ? values_[id] : std::nullopt;
    }
    mutable int reads = 0;

private:
    std::vector<std::optional<std::size_t>> values_;
};

// bind(inner, 3) memoizes positions 0 to 2: three rounds reach inner only three times, once per
// position. The absent value at position 1 is remembered as absent rather than read again.
// Position 7 lies outside the memo and is forwarded on each read.
TEST(MemoRecord, ReadsEveryParameterOnceAndKeepsAbsentValuesAbsent) {
    CountingRecord inner({4, std::nullopt, 0});
    MemoRecord memo;
    memo.bind(inner, 3);
    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(memo.parameter_value(0), std::optional<std::size_t>(4));
        EXPECT_EQ(memo.parameter_value(1), std::nullopt);
        EXPECT_EQ(memo.parameter_value(2), std::optional<std::size_t>(0));
    }
    EXPECT_EQ(inner.reads, 3);
    // Positions beyond the memo pass through.
    EXPECT_EQ(memo.parameter_value(7), std::nullopt);
    EXPECT_EQ(inner.reads, 4);
    // A new record starts afresh.
    CountingRecord other({1, 2, 3});
    memo.bind(other, 3);
    EXPECT_EQ(memo.parameter_value(1), std::optional<std::size_t>(2));
    EXPECT_EQ(other.reads, 1);
    // So does the same record object bound again (its content may have been
    // replaced in between), and a different parameter count.
    memo.bind(other, 3);
    EXPECT_EQ(memo.parameter_value(1), std::optional<std::size_t>(2));
    EXPECT_EQ(other.reads, 2);
    memo.bind(other, 2);
    EXPECT_EQ(memo.parameter_value(1), std::optional<std::size_t>(2));
    EXPECT_EQ(memo.parameter_value(2), std::optional<std::size_t>(3));
    EXPECT_EQ(memo.parameter_value(2), std::optional<std::size_t>(3));
    // With a count of 2, one read for position 1 and two forwarded reads for position 2 take the
    // count from 2 to 5.
    EXPECT_EQ(other.reads, 5);
}

// Each column ranks parameter 0 (0.5) above parameter 1 (0.4), and two dependencies are allowed,
// so all three hypotheses depend on {0, 1}.
TEST(ModelLearning, SharedDependenciesAreReadOncePerRecord) {
    // Three hypotheses all depending on parameters 0 and 1.
    nbc::Array2<double> matrix(2, 3, std::vector<double>{0.5, 0.5, 0.5,  //
                                                         0.4, 0.4, 0.4});
    LearningModel m = LearningModel::from_information(matrix, VariablesData({2, 2}), 2, 50000);
    CountingRecord r({1, 0});
    ASSERT_TRUE(m.process_measurement(r).ok());
    // Counting a record reads each shared parameter once: 2 reads, not 6.
    EXPECT_EQ(r.reads, 2);
    ASSERT_TRUE(m.process_measurement(r).ok());
    // The second record is read afresh, so nothing is remembered from one record to the next.
    EXPECT_EQ(r.reads, 4);
    const TrainedModel t = std::move(m).build();
    r.reads = 0;
    ASSERT_TRUE(t.predict(r).ok());
    // Prediction after build also reads each shared parameter once per record.
    EXPECT_EQ(r.reads, 2);
}

}  // namespace
}  // namespace nupra::ml
