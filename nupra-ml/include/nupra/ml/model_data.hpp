// The stored form of a trained model: the envelope NupraModelData, tagged by
// its member "type" ("Naive", "Mi" or "Mcmc"), with the trained model's own
// members next to the tag, and the JSON form of every type inside it.
//
// Writing is compact, the tag first, members in declaration order. Reading
// finds "type" wherever it stands, then reads the other members as the
// variant's members; their errors (a missing member, a wrong kind of value
// inside the model) take the position where reading stopped, just after the
// envelope.
#pragma once

#include <cstdint>
#include <cstddef>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "nbc/classifier.hpp"
#include "nupra/ml/data_table.hpp"
#include "nupra/ml/mixed_radix.hpp"
#include "nupra/ml/model.hpp"
#include "nupra/ml/probability.hpp"
#include "zebx/pure/json.hpp"

namespace nupra::ml {

class NupraModelData {
public:
    // A naive Bayes classifier.
    struct Naive {
        nbc::TrainedClassifier classifier;
        bool operator==(const Naive&) const = default;
    };
    // A dependency model whose dependencies come from mutual information.
    struct Mi {
        TrainedModel model;
        bool operator==(const Mi&) const = default;
    };
    // A dependency model found by the structure search.
    struct Mcmc {
        TrainedModel model;
        bool operator==(const Mcmc&) const = default;
    };
    using Variant = std::variant<Naive, Mi, Mcmc>;

    NupraModelData(Naive n) : v_(std::move(n)) {}
    NupraModelData(Mi m) : v_(std::move(m)) {}
    NupraModelData(Mcmc m) : v_(std::move(m)) {}

    const Variant& variant() const noexcept { return v_; }
    Variant& variant() noexcept { return v_; }
    // The tag: "Naive", "Mi" or "Mcmc".
    std::string_view type_name() const noexcept;
    const nbc::TrainedClassifier* naive() const noexcept {
        auto* n = std::get_if<Naive>(&v_);
        return n ? &n->classifier : nullptr;
    }
    // The dependency model of an "Mi" or "Mcmc" variant.
    const TrainedModel* model() const noexcept;

    bool operator==(const NupraModelData&) const = default;

private:
    Variant v_;
};

// --- writing

void write_json(zeb::json::Writer& w, const nbc::CustomFloat& v);
void write_json(zeb::json::Writer& w, const FloatProbability& v);
void write_json(zeb::json::Writer& w, const DataTable<FloatProbability>& t);
void write_json(zeb::json::Writer& w, const VariablesData& v);
void write_json(zeb::json::Writer& w, const HypothesisModel<Trained>& m);
void write_json(zeb::json::Writer& w, const HypothesisInfo<Trained>& h);
// The frequencies table: {"v":1,"dim":[P,H],"data":[cells in row-major order]}.
void write_json(zeb::json::Writer& w, const nbc::Array2<std::vector<nbc::CustomFloat>>& table);
// As objects of their own; inside the envelope their members follow "type".
void write_json(zeb::json::Writer& w, const nbc::TrainedClassifier& c);
void write_json(zeb::json::Writer& w, const TrainedModel& m);
void write_json(zeb::json::Writer& w, const NupraModelData& d);

std::string to_json(const NupraModelData& d);

// --- reading

// The whole document.
zeb::json::JsonResult<NupraModelData> model_data_from_json(std::string_view text);

// What a stored model must fit before anything is built from it: the value
// counts of the description's parameters, its number of hypotheses, and the
// most value combinations one dependency set may have. A stored document is
// data anyone who may update the catalogue could have written.
struct ModelShape {
    std::vector<std::size_t> value_counts;
    std::size_t hypotheses = 0;
    std::uint64_t max_variants = 0;
    // The most JSON values (numbers, nulls, arrays, objects) the document
    // may hold: a longer one is refused while it is read, with the reader's
    // code::kValueLimitExceeded, before its memory is taken.
    std::uint64_t max_json_values = UINT64_MAX;
};

// The whole document, refused unless it fits `shape`: a naive table of one
// row per parameter and one column per hypothesis; dependencies that are
// parameter positions within both the shape and the model's own value
// counts, none repeated, with at most max_variants value combinations.
zeb::json::JsonResult<NupraModelData> model_data_from_json(std::string_view text, const ModelShape& shape);

// Each type from an already read value (errors without position; the
// document reader adds it).
zeb::json::JsonResult<nbc::CustomFloat> custom_float_from_json(const zeb::json::Value& v);
zeb::json::JsonResult<FloatProbability> float_probability_from_json(const zeb::json::Value& v);
zeb::json::JsonResult<DataTable<FloatProbability>> data_table_from_json(const zeb::json::Value& v);
zeb::json::JsonResult<VariablesData> variables_data_from_json(const zeb::json::Value& v);
zeb::json::JsonResult<HypothesisModel<Trained>> hypothesis_model_from_json(const zeb::json::Value& v);
zeb::json::JsonResult<HypothesisInfo<Trained>> hypothesis_info_from_json(const zeb::json::Value& v);
zeb::json::JsonResult<nbc::Array2<std::vector<nbc::CustomFloat>>> frequencies_from_json(const zeb::json::Value& v);
zeb::json::JsonResult<nbc::TrainedClassifier> classifier_from_json(const zeb::json::Value& v);
zeb::json::JsonResult<TrainedModel> model_from_json(const zeb::json::Value& v);

}  // namespace nupra::ml
