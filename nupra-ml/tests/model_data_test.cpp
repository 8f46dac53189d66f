/*
 * Exercises the JSON form of stored models: writing with to_json, reading with
 * model_data_from_json, and reading against a ModelShape that bounds what a document may describe.
 * The Naive variant wraps an nbc TrainedClassifier, while Mi and Mcmc both wrap a TrainedModel of
 * per-hypothesis probability tables and dependency positions, so sample_model serves both. Written
 * text is compared byte for byte, and values read back are compared for equality. In the
 * round-trip cases, a second write of the value read back must reproduce the first text. Reading
 * failures are checked by their full message, which ends with the line and column where reading
 * stopped.
 */
#include <gtest/gtest.h>

#include <string>

#include "nbc/classifier.hpp"
#include "nupra/ml/model_data.hpp"
#include "nupra/model.hpp"

using nupra::ml::FloatProbability;
using nupra::ml::NupraModelData;
using nupra::ml::TrainedModel;

namespace {

// Wraps one probability table and its dependency positions into a trained hypothesis entry, moving
// both vectors in.
nupra::ml::HypothesisInfo<nupra::ml::Trained> info(std::vector<FloatProbability> table,
                                                   std::vector<std::size_t> deps) {
    return {nupra::ml::HypothesisModel<nupra::ml::Trained>{nupra::ml::DataTable<FloatProbability>(std::move(table))},
            std::move(deps)};
}

// Two hypotheses over parameters with 2 and 3 values. The first depends on nothing, so its table
// holds one entry. The second depends on parameters 1 then 0, so its six entries cover 3 × 2 value
// combinations. Its table mixes 0, 1, an unobserved entry and 1/3 to pin how each is written.
TrainedModel sample_model() {
    std::vector<nupra::ml::HypothesisInfo<nupra::ml::Trained>> infos;
    infos.push_back(info({FloatProbability(0.25)}, {}));
    infos.push_back(info({FloatProbability(0.0), FloatProbability::unobserved(), FloatProbability(1.0),
                          FloatProbability(0.1), FloatProbability(1.0 / 3.0), FloatProbability(0.5)},
                         {1, 0}));
    return TrainedModel(std::move(infos), nupra::ml::VariablesData({2, 3}));
}

// Collapses a read into one comparable string: "<ok>" on success, otherwise the error's message.
std::string read_error(std::string_view text) {
    auto r = nupra::ml::model_data_from_json(text);
    if (r) return "<ok>";
    return r.error().message();
}

}  // namespace

// Builds a Naive model along the submission, description and classifier path from three
// observations and pins its exact text. The null in the data is how a CustomFloat infinity is
// written, as the lenient reading below shows.
TEST(ModelData, NaiveExampleIsWrittenByteForByte) {
    auto params = nupra::parse_submission(
        R"([{"name":"p","type":"bool","distrib":"bool"},{"name":"h","type":"bool","distrib":"bool","is_hypothesis":true}])");
    ASSERT_TRUE(params);
    auto d = nupra::build_model_description(std::move(params).value());
    ASSERT_TRUE(d);
    auto c = nbc::TrainingClassifier::create(d->parameters, d->hypotheses.size());
    ASSERT_TRUE(c) << c.error().message();
    // Each observation is parsed against the description and must be accepted by the classifier;
    // either failure stops the test before the classifier is built.
    for (const char* obs : {R"({"p":false,"h":true})", R"({"p":true,"h":false})", R"({"p":true,"h":false})"}) {
        auto r = nupra::InstrumentedRecord::parse(*d, obs);
        ASSERT_TRUE(r);
        ASSERT_TRUE(c->process_measurement(*r));
    }
    // std::move(*c).build() consumes the learning classifier to produce the trained one that the
    // Naive variant holds.
    NupraModelData data(NupraModelData::Naive{std::move(*c).build()});
    const std::string text = nupra::ml::to_json(data);
    EXPECT_EQ(text,
              R"({"type":"Naive","frequencies":{"v":1,"dim":[1,1],"data":[[0.0,null]]},"hypothesis_frequencies":[2.0]})");
    // Reading the exact written text back must give a value equal to the one written.
    auto back = nupra::ml::model_data_from_json(text);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, data);
}

// Covers every variant, including a model with no hypotheses and no parameters, and float values
// at both extremes (1e-7, 1e20), 1/3 and infinity.
TEST(ModelData, EveryVariantRoundTrips) {
    using C = nbc::CustomFloat;
    // The cells are vectors of differing lengths, two values in each of the first three and three
    // in each of the rest, so cells need not share a length.
    nbc::Array2<std::vector<C>> table(2, 3, std::vector<std::vector<C>>{
                                                 {C(1.0), C(0.5)}, {C::infinity(), C(0.0)}, {C(2.0), C(3.0)},
                                                 {C(0.1), C(1e-7), C(1e20)}, {C(1.0), C::infinity(), C(4.0)},
                                                 {C(0.3333333333333333), C(2.0), C(5.0)}});
    const NupraModelData cases[] = {
        NupraModelData(NupraModelData::Naive{nbc::TrainedClassifier(table, {C(1.0), C::infinity(), C(0.0)})}),
        NupraModelData(NupraModelData::Mi{sample_model()}),
        NupraModelData(NupraModelData::Mcmc{sample_model()}),
        NupraModelData(NupraModelData::Mi{TrainedModel({}, nupra::ml::VariablesData(std::vector<std::size_t>{}))}),
    };
    // Besides equality after reading, writing the value read back must give the same text again,
    // so writing is stable across a round trip.
    for (const NupraModelData& d : cases) {
        const std::string text = nupra::ml::to_json(d);
        auto back = nupra::ml::model_data_from_json(text);
        ASSERT_TRUE(back) << text << ": " << back.error().message();
        EXPECT_EQ(*back, d) << text;
        EXPECT_EQ(nupra::ml::to_json(*back), text);
    }
}

// Pins the Mi layout: hypotheses in order, each with its table under model.data_table and its
// dependencies in stored order ([1,0] is kept unsorted). An unobserved entry is written as null,
// and 1/3 with the 16 digits that the round-trip case above reads back equal.
TEST(ModelData, DependencyModelForm) {
    const std::string text = nupra::ml::to_json(NupraModelData(NupraModelData::Mi{sample_model()}));
    EXPECT_EQ(text,
              R"({"type":"Mi","hypotheses_models":[{"model":{"data_table":[0.25]},"dependencies":[]},)"
              R"({"model":{"data_table":[0.0,null,1.0,0.1,0.3333333333333333,0.5]},"dependencies":[1,0]}],)"
              R"("variables_data":[2,3]})");
}

// Both documents also order their members unlike the writer does.
TEST(ModelData, ReadingIsLenient) {
    // The tag anywhere, unknown members ignored, integers as doubles,
    // whitespace between tokens.
    auto r = nupra::ml::model_data_from_json(
        R"( { "hypothesis_frequencies" : [2, null], "x": {"y": [1]},
              "frequencies": {"dim": [1, 2], "data": [[1], [null, -0.5]], "v": 1},
              "type": "Naive" } )");
    ASSERT_TRUE(r) << r.error().message();
    // hypothesis_frequencies [2, null] reads as 2.0 and infinity. With dim [1, 2], the cell at (0,
    // 1) is the second array in data, [null, -0.5].
    const nbc::TrainedClassifier* c = r->naive();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->hypothesis_frequencies(), (std::vector<nbc::CustomFloat>{nbc::CustomFloat(2.0), nbc::CustomFloat::infinity()}));
    EXPECT_EQ(c->frequencies().at(0, 1), (std::vector<nbc::CustomFloat>{nbc::CustomFloat::infinity(), nbc::CustomFloat(-0.5)}));

    // In the dependency form, unknown members are skipped both beside the model ("q") and inside
    // it ("z"), and a null table entry reads as unobserved.
    auto m = nupra::ml::model_data_from_json(
        R"({"variables_data":[2],"hypotheses_models":[{"dependencies":[0],"model":{"data_table":[null,1],"z":0},"q":1}],"type":"Mcmc"})");
    ASSERT_TRUE(m) << m.error().message();
    ASSERT_NE(m->model(), nullptr);
    EXPECT_EQ(m->type_name(), "Mcmc");
    const auto& table = m->model()->hypotheses_models()[0].model.data_table;
    EXPECT_EQ(table.entries(), (std::vector<FloatProbability>{FloatProbability::unobserved(), FloatProbability(1.0)}));
}

// Each message names the problem and the 1-based line and column where reading stopped. For a
// missing field that is the object's closing brace: column 17 is the last of the 17 characters of
// {"frequencies":1}, so the whole object is searched for the type tag before failing.
TEST(ModelData, ReadingErrors) {
    struct Case {
        const char* text;
        const char* message;
    };
    const Case cases[] = {
        {R"({"frequencies":1})", "missing field `type` at line 1 column 17"},
        {R"({"type":"Bayes"})", "unknown variant `Bayes`, expected one of `Naive`, `Mi`, `Mcmc` at line 1 column 15"},
        {R"({"type":1})", "invalid type: integer `1`, expected variant identifier at line 1 column 9"},
        {R"({"type":"Mi","type":"Mi"})", "duplicate field `type` at line 1 column 19"},
        {R"([1])", "invalid type: integer `1`, expected variant identifier at line 1 column 2"},
        {R"(5)", "invalid type: integer `5`, expected internally tagged enum NupraModelData at line 1 column 1"},
        {R"({"type":"Naive","frequencies":{"v":1,"dim":[0,0],"data":[]}})", "missing field `hypothesis_frequencies` at line 1 column 60"},
        {R"({"type":"Naive","hypothesis_frequencies":[]})", "missing field `frequencies` at line 1 column 44"},
        {R"({"type":"Naive","frequencies":{"v":2,"dim":[0,0],"data":[]},"hypothesis_frequencies":[]})", "unknown array version: 2 at line 1 column 88"},
        {R"({"type":"Naive","frequencies":{"v":1,"dim":[1,2],"data":[[]]},"hypothesis_frequencies":[null,null]})", "data and dimension must match in size at line 1 column 99"},
        {R"({"type":"Naive","frequencies":{"v":1,"dim":[0,0],"data":[],"w":1},"hypothesis_frequencies":[]})", "unknown field `w`, expected one of `v`, `dim`, `data` at line 1 column 94"},
        {R"({"type":"Naive","frequencies":{"dim":[0,0],"data":[]},"hypothesis_frequencies":[]})", "missing field `v` at line 1 column 82"},
        {R"({"type":"Naive","frequencies":{"v":1,"dim":[0],"data":[]},"hypothesis_frequencies":[]})", "invalid length 1, expected an array of length 2 at line 1 column 86"},
        {R"({"type":"Naive","frequencies":{"v":1,"dim":[0,0],"data":[]},"hypothesis_frequencies":["x"]})", "data did not match any variant of untagged enum CustomFloat at line 1 column 91"},
        {R"({"type":"Naive","frequencies":{"v":1,"dim":[1,1],"data":[[true]]},"hypothesis_frequencies":[1]})", "data did not match any variant of untagged enum CustomFloat at line 1 column 95"},
        {R"({"type":"Mi","hypotheses_models":[{"model":{"data_table":[true]},"dependencies":[]}],"variables_data":[]})", "data did not match any variant of untagged enum FloatProbabilityInner at line 1 column 105"},
        {R"({"type":"Mi","hypotheses_models":[{"model":{"data_table":[]},"dependencies":[-1]}],"variables_data":[]})", "invalid value: integer `-1`, expected usize at line 1 column 103"},
        {R"({"type":"Mi","hypotheses_models":[],"variables_data":[1.5]})", "invalid type: floating point `1.5`, expected usize at line 1 column 59"},
        {R"({"type":"Mi","hypotheses_models":[{"model":{}, "dependencies":[]}],"variables_data":[]})", "missing field `data_table` at line 1 column 87"},
        {R"({"type":"Mcmc","hypotheses_models":[]})", "missing field `variables_data` at line 1 column 38"},
        {"{\"type\":\"Mcmc\",\n\"hypotheses_models\":[]}\n  ", "missing field `variables_data` at line 2 column 23"},
        {R"({"type":"Mcmc","hypotheses_models":{},"variables_data":[]})", "invalid type: map, expected a sequence at line 1 column 58"},
        {R"({"type":"Mi","hypotheses_models":[],"variables_data":[]} x)", "trailing characters at line 1 column 58"},
        {R"({"type":"Mi","hypotheses_models":[],"variables_data":[1,)", "EOF while parsing a value at line 1 column 56"},
    };
    // Every case is checked even after a mismatch, each reported with its document.
    for (const Case& c : cases) EXPECT_EQ(read_error(c.text), c.message) << c.text;
}

namespace {

// Two parameters of 2 and 150 values, one hypothesis; at most 50000 value
// combinations in one dependency set.
const nupra::ml::ModelShape kShape{{2, 150}, 1, 50000};

// Reads with kShape, so a document must also fit two parameters of 2 and 150 values, one
// hypothesis and the 50000-combination bound.
std::string shaped_error(const std::string& text) {
    auto r = nupra::ml::model_data_from_json(text, kShape);
    if (r) return "<ok>";
    return r.error().message();
}

// Builds an Mcmc document whose single hypothesis has a one-entry table whatever its dependencies.
// [1,0] (150 × 2 = 300 combinations) is still accepted, so the table's length is not compared with
// its dependencies' combinations.
std::string mcmc_with_dependencies(const std::string& deps) {
    return R"({"type":"Mcmc","variables_data":[2,150],"hypotheses_models":[{"model":{"data_table":[0.5]},"dependencies":)" +
           deps + "}]}";
}

}  // namespace

// Naive frequencies have dimensions [parameters, hypotheses] and must equal the shape's [2, 1]. So
// fewer parameters fail, more hypotheses fail, and so do 2^64−1 rows with no column. Dependency
// positions must be below the parameter count, their value combinations within max_variants and
// none repeated.
TEST(ModelData, StoredModelsMustFitTheirDescription) {
    struct Case {
        std::string text;
        std::string message;  // "<ok>" when accepted
    };
    const std::string naive_ok =
        R"({"type":"Naive","frequencies":{"v":1,"dim":[2,1],"data":[[0.5,1],[null,2]]},"hypothesis_frequencies":[1]})";
    // [1,1,1,1] also repeats a position, yet the combination bound is reported, 150^4 =
    // 506,250,000 > 50000, so that check is made first. [0,1,0] has 2 × 150 × 2 = 600
    // combinations, within the bound, so its repeat is reported. In the last case, variables_data
    // [2] bounds positions to 1 although the shape has two parameters.
    const Case cases[] = {
        {naive_ok, "<ok>"},
        // Many rows and no column: building the classifier would walk every
        // row, predicting would allocate for each.
        {R"({"type":"Naive","frequencies":{"v":1,"dim":[18446744073709551615,0],"data":[]},"hypothesis_frequencies":[]})",
         "frequencies of dimension [18446744073709551615, 0] where the model has [2, 1] (parameters, hypotheses) "
         "at line 1 column 107"},
        {R"({"type":"Naive","frequencies":{"v":1,"dim":[1,1],"data":[[0.5]]},"hypothesis_frequencies":[1]})",
         "frequencies of dimension [1, 1] where the model has [2, 1] (parameters, hypotheses) at line 1 column 94"},
        {R"({"type":"Naive","frequencies":{"v":1,"dim":[1,2],"data":[[0.5],[1]]},"hypothesis_frequencies":[1,1]})",
         "frequencies of dimension [1, 2] where the model has [2, 1] (parameters, hypotheses) at line 1 column 100"},
        {mcmc_with_dependencies("[]"), "<ok>"},
        {mcmc_with_dependencies("[1,0]"), "<ok>"},
        {mcmc_with_dependencies("[2]"),
         "dependency 2 of hypothesis #0 is beyond the parameters of the model (2) at line 1 column 112"},
        {mcmc_with_dependencies("[18446744073709551615]"),
         "dependency 18446744073709551615 of hypothesis #0 is beyond the parameters of the model (2) at line 1 column 131"},
        // 150^4 cells: refused before any table is made.
        {mcmc_with_dependencies("[1,1,1,1]"),
         "the dependencies of hypothesis #0 have more value combinations than max_variants (50000) at line 1 column 118"},
        {mcmc_with_dependencies("[0,1,0]"), "hypothesis #0 depends on parameter 0 more than once at line 1 column 116"},
        // The model's own value counts bound the positions too.
        {R"({"type":"Mi","variables_data":[2],"hypotheses_models":[{"model":{"data_table":[0.5]},"dependencies":[1]}]})",
         "dependency 1 of hypothesis #0 is beyond the parameters of the model (1) at line 1 column 106"},
    };
    // Each document must give exactly its expected message, or "<ok>".
    for (const Case& c : cases) EXPECT_EQ(shaped_error(c.text), c.message) << c.text;
    // Read without a description, the same documents are taken as they are.
    EXPECT_EQ(read_error(mcmc_with_dependencies("[1,1,1,1]")), "<ok>");
}
