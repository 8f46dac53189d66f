#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nupra/solution.hpp"

namespace {

using nupra::BatchOutcome;
using nupra::InstrumentedRecord;
using nupra::ModelDescription;
using nupra::Solver;

ModelDescription description(std::string_view stored) {
    auto d = nupra::model_description_from_json(stored);
    EXPECT_TRUE(d) << d.error().message();
    return std::move(d).value();
}

Solver solver(std::string_view stored_description, std::string_view stored_data) {
    auto data = nupra::ml::model_data_from_json(stored_data);
    EXPECT_TRUE(data) << data.error().message();
    return Solver(description(stored_description), std::move(data).value());
}

// One Bool parameter x; hypotheses h (prior odds 1, odds 1 for false and 2
// for true) and g (prior odds 3, odds 0.5 for false, never true with x true).
constexpr std::string_view kNaiveDescription =
    R"({"parameters":[{"name":"x","type_":"Bool"}],"hypotheses":["h","g"]})";
constexpr std::string_view kNaiveData =
    R"({"type":"Naive","frequencies":{"v":1,"dim":[1,2],"data":[[1.0,2.0],[0.5,null]]},)"
    R"("hypothesis_frequencies":[1.0,3.0]})";

// The same parameter; one hypothesis depending on it, never seen with x true.
constexpr std::string_view kMiDescription =
    R"({"parameters":[{"name":"x","type_":"Bool"}],"hypotheses":["h"]})";
constexpr std::string_view kMiData =
    R"({"type":"Mi","hypotheses_models":[{"model":{"data_table":[0.25,null]},"dependencies":[0]}],)"
    R"("variables_data":[2]})";

std::string solve_text(const Solver& s, std::string_view observation, bool parallel) {
    auto record = InstrumentedRecord::parse(s.description(), observation);
    if (!record) return "decode: " + record.error().message();
    auto r = s.solve(record.value(), parallel);
    if (!r) return zeb::chain_of_causes(r.error());
    return r.value();
}

TEST(Solver, NaiveResultHasOneMemberPerHypothesis) {
    const Solver s = solver(kNaiveDescription, kNaiveData);
    struct Case {
        std::string_view observation, expected;
    };
    for (const Case& c : {Case{R"({"x":false})", R"({"h":0.5,"g":0.6666666666666666})"},
                          Case{R"({"x":true,"h":null})", R"({"h":0.3333333333333333,"g":0.0})"}}) {
        EXPECT_EQ(solve_text(s, c.observation, false), c.expected) << c.observation;
        EXPECT_EQ(solve_text(s, c.observation, true), c.expected) << c.observation;
    }
}

TEST(Solver, NaiveRepeatedHypothesisNameKeepsTheLaterValue) {
    const Solver s = solver(R"({"parameters":[{"name":"x","type_":"Bool"}],"hypotheses":["h","h"]})", kNaiveData);
    EXPECT_EQ(solve_text(s, R"({"x":false})", false), R"({"h":0.6666666666666666})");
}

TEST(Solver, NaiveMembersStopAtTheShorterList) {
    // The description lost a hypothesis after learning: only "h" is paired.
    const Solver s = solver(kMiDescription, kNaiveData);
    EXPECT_EQ(solve_text(s, R"({"x":false})", false), R"({"h":0.5})");
}

TEST(Solver, DependencyModelGivesAnArrayWithNullForUnobserved) {
    const Solver s = solver(kMiDescription, kMiData);
    EXPECT_EQ(solve_text(s, R"({"x":false})", false), "[0.25]");
    EXPECT_EQ(solve_text(s, R"({"x":true})", true), "[null]");
}

// A missing parameter the prediction needs is named; a key the model does
// not know and a value it cannot take are refused before any prediction.
TEST(Solver, PredictionErrorsNameTheParameter) {
    EXPECT_EQ(solve_text(solver(kNaiveDescription, kNaiveData), "{}", false),
              "Naive prediction failed\nCaused by:\n  -> Parameter #0 not found in a provided record: \"x\"");
    EXPECT_EQ(solve_text(solver(kMiDescription, kMiData), "{}", false),
              "Bayes MI/MCMC prediction failed\nCaused by:\n  -> Parameter #0 not found in a provided record: \"x\"");
    EXPECT_EQ(solve_text(solver(kNaiveDescription, kNaiveData), R"({"x":true,"y":1})", false),
              "Naive prediction failed\nCaused by:\n  -> Record contains unknown key \"y\"");
    EXPECT_EQ(solve_text(solver(kMiDescription, kMiData), R"({"x":"yes"})", true),
              "Bayes MI/MCMC prediction failed\nCaused by:\n  -> Record contains invalid value \"yes\" for parameter \"x\"");
}

TEST(SolveError, Messages) {
    using K = nupra::SolveError::Kind;
    EXPECT_EQ(nupra::SolveError(K::EmptySimpleEvent).message(), "`simple_event` can not be empty");
    EXPECT_EQ(nupra::SolveError::relation_not_utf8("a\xff\n").message(),
              "Provided view name \"a\\xff\\n\" is not UTF8");
    auto obtain = nupra::SolveError::caused(
        K::ObtainDataset, nupra::DatasetObtainError(zeb::MessageError("code: -1"), "select value from t\n"));
    EXPECT_EQ(zeb::chain_of_causes(obtain),
              "Unable to obtain dataset for command\nCaused by:\n"
              "  -> Unable to obtain a dataset for command \"select value from t\\n\"\n  -> code: -1");
}

// A batch classified on the calling thread and on the pool gives the same
// documents and stops at the same row with the same error.
TEST(ClassifyRows, ParallelEqualsSequential) {
    const Solver s = solver(kNaiveDescription, kNaiveData);
    std::vector<std::string> texts;
    for (int i = 0; i < 1000; ++i) texts.push_back(i % 3 == 0 ? R"({"x":true})" : R"({"x":false})");
    struct Case {
        std::size_t bad_row;
        std::string bad_text;
        std::string error;
    };
    const std::vector<Case> cases = {
        {1000, "", ""},
        {0, "{", "Unable to decode a `simple_event`\nCaused by:\n  -> EOF while parsing an object at line 1 column 1"},
        {777, R"({"x":1})", "Naive prediction failed\nCaused by:\n  -> Record contains invalid value 1 for parameter \"x\""},
        {66, R"({})", "Naive prediction failed\nCaused by:\n  -> Parameter #0 not found in a provided record: \"x\""},
        {999, R"({"x":true,})", "Unable to decode a `simple_event`\nCaused by:\n  -> trailing comma at line 1 column 11"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> rows = texts;
        if (c.bad_row < rows.size()) rows[c.bad_row] = c.bad_text;
        // A second failure later must not win over the first.
        if (c.bad_row + 10 < rows.size()) rows[c.bad_row + 10] = "{";
        std::vector<std::string_view> views(rows.begin(), rows.end());
        std::size_t calls = 0;
        BatchOutcome seq = nupra::classify_rows(s, views, false, [&] { ++calls; });
        BatchOutcome par = nupra::classify_rows(s, views, true, [] {});
        // In the background, the batch is cut into many runs (a row error in
        // one run, a later one in the next).
        nupra::BackgroundBatch background;
        background.start(s, views);
        BatchOutcome bg = background.wait();
        ASSERT_EQ(seq.documents.size(), std::min(c.bad_row, rows.size()));
        ASSERT_EQ(par.documents.size(), seq.documents.size());
        ASSERT_EQ(bg.documents.size(), seq.documents.size());
        EXPECT_EQ(calls, std::min(c.bad_row + 1, rows.size()));
        for (std::size_t i = 0; i < seq.documents.size(); ++i) {
            ASSERT_EQ(seq.documents[i], par.documents[i]) << i;
            ASSERT_EQ(seq.documents[i], bg.documents[i]) << i;
            ASSERT_EQ(seq.documents[i], solve_text(s, rows[i], false)) << i;
        }
        EXPECT_EQ(seq.error ? zeb::chain_of_causes(*seq.error) : "", c.error);
        EXPECT_EQ(par.error ? zeb::chain_of_causes(*par.error) : "", c.error);
        EXPECT_EQ(bg.error ? zeb::chain_of_causes(*bg.error) : "", c.error);
    }
}

// Rows without observation (null views) have no document, in their place,
// in every form, across the runs of a parallel batch.
TEST(ClassifyRows, NullRowsStayInPlace) {
    const Solver s = solver(kNaiveDescription, kNaiveData);
    const std::string observation = R"({"x":true})";
    std::vector<std::string_view> views;
    for (int i = 0; i < 1000; ++i) views.push_back(i % 7 == 3 ? std::string_view() : std::string_view(observation));
    const std::string expected = solve_text(s, observation, false);
    nupra::BackgroundBatch background;
    background.start(s, views);
    for (BatchOutcome out : {nupra::classify_rows(s, views, false, [] {}), nupra::classify_rows(s, views, true, [] {}),
                             background.wait()}) {
        ASSERT_FALSE(out.error);
        ASSERT_EQ(out.documents.size(), views.size());
        for (std::size_t i = 0; i < views.size(); ++i) {
            if (i % 7 == 3)
                EXPECT_FALSE(out.documents[i]) << i;
            else
                EXPECT_EQ(out.documents[i], expected) << i;
        }
    }
}

}  // namespace
