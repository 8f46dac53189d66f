// A demonstration of the classifier's learning core: a model is declared,
// trained from generated observations by the naive method and by the
// mutual-information dependency model, asked about a few observations, and
// the trained naive model is shown in its stored JSON form.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "naive_demo_rules.hpp"
#include "nbc/classifier.hpp"
#include "nupra/ml/calculator.hpp"
#include "nupra/ml/model.hpp"
#include "nupra/ml/model_data.hpp"
#include "nupra/model.hpp"

namespace {

constexpr const char* kSubmission = R"([
  {"name": "temperature", "type": "float8", "distrib": "discrete", "ranges": [20, 10, 30]},
  {"name": "rain", "type": "bool", "distrib": "bool"},
  {"name": "wind", "type": "discrete_integer", "distrib": "discrete", "acceptable": [3, 0, 2, 1]},
  {"name": "umbrella", "type": "bool", "distrib": "bool", "is_hypothesis": true},
  {"name": "picnic", "type": "bool", "distrib": "bool", "is_hypothesis": true}
])";

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "nupra_demo: %s\n", what.c_str());
    std::exit(1);
}

// Unwraps any result that offers ok(), error().message() and value(): on failure it stops the
// program through die with the step's label and the error text, so main needs no checks of its
// own; on success it moves the value out.
template <class R>
auto must(R&& r, const char* what) {
    if (!r.ok()) die(std::string(what) + ": " + r.error().message());
    return std::move(r).value();
}

}  // namespace

// Order matters: the naive classifier and the counting calculator learn in one pass, then the
// built calculator seeds the mutual-information model, which needs a second pass over the same
// observations before it can predict.
int main() {
    auto submission = must(nupra::parse_submission(kSubmission), "reading the submission");
    auto description = must(nupra::build_model_description(std::move(submission)), "checking the submission");
    std::printf("model description (stored form):\n  %s\n\n", nupra::to_json(description).c_str());

    // The generator starts from a fixed seed, so every run trains on the same 5000 observations.
    const std::vector<std::string> samples = demo::generate_weather(5000);
    std::printf("training on %zu generated observations, e.g.\n  %s\n\n", samples.size(), samples[0].c_str());

    auto naive = must(nbc::TrainingClassifier::create(description.parameters, description.hypotheses.size()),
                      "creating the naive classifier");
    auto calculator = must(nupra::ml::ProbabilitiesCalculator<nupra::ml::Learning>::create(
                               description.parameters, description.hypotheses.size()),
                           "creating the calculator");
    // One record is reused for every observation and question; each assign replaces the previous
    // contents.
    nupra::InstrumentedRecord record(description);
    for (const auto& s : samples) {
        must(record.assign(s), "reading an observation");
        must(naive.process_measurement(record), "counting (naive)");
        // Both learners count the same parsed record, so the text is read only once per
        // observation.
        must(calculator.process_measurement(record), "counting (mutual information)");
    }
    // Building consumes the training object; naive and calculator must not be used after these
    // moves.
    auto trained_naive = std::move(naive).build();
    auto trained_calculator = std::move(calculator).build();

    auto mi = nupra::ml::Model<nupra::ml::Learning>::from_calculator(trained_calculator, 2, 1000);
    for (const auto& s : samples) {
        must(record.assign(s), "reading an observation");
        must(mi.process_measurement(record), "counting (mi model)");
    }
    auto trained_mi = std::move(mi).build();

    // The questions leave out umbrella and picnic, the two fields marked as hypotheses, because
    // those are what is predicted.
    const char* questions[] = {
        R"({"temperature": 25.5, "rain": false, "wind": 0})",
        R"({"temperature": 12.0, "rain": true, "wind": 3})",
        R"({"temperature": 31.0, "rain": false, "wind": 2})",
    };
    std::printf("%-50s %22s %22s\n", "observation", "naive: umbrella/picnic", "mi: umbrella/picnic");
    for (const char* q : questions) {
        must(record.assign(q), "reading a question");
        auto pn = must(trained_naive.predict(record), "predicting (naive)");
        auto pm = must(trained_mi.predict(record), "predicting (mi)");
        // A probability with no normal value prints as -1.000.
        auto show = [](const nupra::ml::FloatProbability& p) { return p.as_normal().value_or(-1.0); };
        std::printf("%-50s %10.3f /%10.3f %10.3f /%10.3f\n", q, pn[0], pn[1], show(pm[0]), show(pm[1]));
    }

    // The trained naive model is moved into the stored form, so trained_naive is not used after
    // this line.
    nupra::ml::NupraModelData stored(nupra::ml::NupraModelData::Naive{std::move(trained_naive)});
    std::string json = nupra::ml::to_json(stored);
    // At most the first 300 characters are printed, followed by " ..." when the JSON is longer.
    std::printf("\ntrained naive model as stored (%zu bytes):\n  %.300s%s\n", json.size(), json.c_str(),
                json.size() > 300 ? " ..." : "");
    return 0;
}
