/*
 * Converts NupraModelData, which holds a naive classifier or one of two trained model kinds, to
 * JSON text and back. The write_json overloads nest in the same shape the readers expect, and the
 * top-level object carries a "type" tag with the variant's own members beside it. Reading takes
 * two passes. read_tagged streams the envelope from the text with a Deserializer, takes out the
 * tag and buffers every other member as a Value tree. The *_from_json functions then convert that
 * tree. An optional ModelShape caps how many values the text may hold and adds size and dependency
 * checks against the model.
 */
#include "nupra/ml/model_data.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <initializer_list>

#include "zebx/pure/checks.hpp"
#include "zebx/pure/json_reader.hpp"

namespace nupra::ml {

namespace json = zeb::json;
using json::JsonError;
using json::JsonResult;
using json::Value;

// The names follow the variant's alternative order: index 0 is Naive, 1 is Mi, and any other index
// is Mcmc. This order must agree with kVariants and with the tag mapping in read_model_data.
std::string_view NupraModelData::type_name() const noexcept {
    switch (v_.index()) {
        case 0: return "Naive";
        case 1: return "Mi";
        default: return "Mcmc";
    }
}

// Gives the shared TrainedModel of the Mi and Mcmc alternatives and null for Naive. Callers such
// as the top-level write_json test naive() first.
const TrainedModel* NupraModelData::model() const noexcept {
    if (auto* m = std::get_if<Mi>(&v_)) return &m->model;
    if (auto* m = std::get_if<Mcmc>(&v_)) return &m->model;
    return nullptr;
}

// ---------------------------------------------------------------------------
// Writing

void write_json(json::Writer& w, const nbc::CustomFloat& v) {
    // When as_value yields nothing, the float is written as null, and custom_float_from_json reads
    // null back as infinity.
    if (auto d = v.as_value())
        w.f64(*d);  // a non-finite value is written as null too
    else
        w.null();
}

// An unobserved probability has no normal value (the tests check this), so it is written as null,
// and float_probability_from_json turns null back into unobserved.
void write_json(json::Writer& w, const FloatProbability& v) {
    if (auto d = v.as_normal())
        w.f64(*d);
    else
        w.null();
}

// Written as one flat JSON array in entries() order, which is the order data_table_from_json
// rebuilds it from.
void write_json(json::Writer& w, const DataTable<FloatProbability>& t) {
    w.begin_array();
    zeb::checks::Ticker ticker;
    for (const FloatProbability& p : t.entries()) {
        ticker.tick();
        write_json(w, p);
    }
    w.end_array();
}

// The counts are written as plain unsigned integers, which read_usize_vec reads back.
void write_json(json::Writer& w, const VariablesData& v) {
    w.begin_array();
    for (std::size_t c : v.counts()) w.u64(c);
    w.end_array();
}

void write_json(json::Writer& w, const HypothesisModel<Trained>& m) {
    w.begin_object();
    w.key("data_table");
    write_json(w, m.data_table);
    w.end_object();
}

// The member names match kFields in hypothesis_info_from_json.
void write_json(json::Writer& w, const HypothesisInfo<Trained>& h) {
    w.begin_object();
    w.key("model");
    write_json(w, h.model);
    w.key("dependencies");
    w.begin_array();
    for (std::size_t d : h.dependencies) w.u64(d);
    w.end_array();
    w.end_object();
}

// The output shape is {"v":1,"dim":[rows,cols],"data":[[...],...]}, with the cells in table.data()
// order. Version 1 is the only version frequencies_from_json accepts, and it requires rows*cols
// cells. Each cell ticks once per float plus once for its own array.
void write_json(json::Writer& w, const nbc::Array2<std::vector<nbc::CustomFloat>>& table) {
    w.begin_object();
    w.key("v");
    w.u64(1);
    w.key("dim");
    w.begin_array();
    w.u64(table.rows());
    w.u64(table.cols());
    w.end_array();
    w.key("data");
    w.begin_array();
    zeb::checks::Ticker ticker;
    for (const auto& cell : table.data()) {
        ticker.tick(cell.size() + 1);
        w.begin_array();
        for (const nbc::CustomFloat& f : cell) write_json(w, f);
        w.end_array();
    }
    w.end_array();
    w.end_object();
}

namespace {

// Writes only the members, without braces, so that the top-level writer can place them in the same
// object as "type".
void write_members(json::Writer& w, const nbc::TrainedClassifier& c) {
    w.key("frequencies");
    write_json(w, c.frequencies());
    w.key("hypothesis_frequencies");
    w.begin_array();
    for (const nbc::CustomFloat& f : c.hypothesis_frequencies()) write_json(w, f);
    w.end_array();
}

// Like the classifier variant, this writes only the members so they can be flattened beside the
// tag.
void write_members(json::Writer& w, const TrainedModel& m) {
    w.key("hypotheses_models");
    w.begin_array();
    for (const auto& h : m.hypotheses_models()) write_json(w, h);
    w.end_array();
    w.key("variables_data");
    write_json(w, m.variables_data());
}

}  // namespace

void write_json(json::Writer& w, const nbc::TrainedClassifier& c) {
    w.begin_object();
    write_members(w, c);
    w.end_object();
}

void write_json(json::Writer& w, const TrainedModel& m) {
    w.begin_object();
    write_members(w, m);
    w.end_object();
}

// An Mi model comes out as {"type":"Mi","hypotheses_models":[...],"variables_data":[...]}. When
// naive() is null, model() is set, because the alternative is then Mi or Mcmc.
void write_json(json::Writer& w, const NupraModelData& d) {
    w.begin_object();
    w.key("type");
    w.string(d.type_name());
    if (const auto* c = d.naive())
        write_members(w, *c);
    else
        write_members(w, *d.model());
    w.end_object();
}

std::string to_json(const NupraModelData& d) {
    std::string out;
    // This only sets the starting capacity; the writer grows the string as needed.
    out.reserve(128);
    json::Writer w(out);
    write_json(w, d);
    return out;
}

// ---------------------------------------------------------------------------
// Reading values that were already read from the text

namespace {

// A struct from an object (members by name; unknown members ignored; a
// repeated member refused) or from an array (fields by position). `field` is
// called with the field's position and value as they are met; then the first
// missing field, in declaration order, is reported.
template <std::size_t N>
JsonResult<void> read_struct(const Value& v, std::string_view name, const std::array<std::string_view, N>& fields,
                             const std::function<JsonResult<void>(std::size_t, const Value&)>& field) {
    if (const Value::Object* o = v.as_object()) {
        std::array<bool, N> seen{};
        for (const auto& [key, value] : *o) {
            for (std::size_t k = 0; k < N; ++k) {
                if (key != fields[k]) continue;
                // A repeated member is refused before `field` is called a second time, so no field
                // is overwritten.
                if (seen[k]) return zeb::fail(json::duplicate_field(fields[k]));
                seen[k] = true;
                ZEB_TRY(field(k, value));
                break;
            }
        }
        // Missing members are reported in declaration order. For example, {"dependencies":[]} read
        // as HypothesisInfo fails on "model".
        for (std::size_t k = 0; k < N; ++k)
            if (!seen[k]) return zeb::fail(json::missing_field(fields[k]));
        return {};
    }
    if (const Value::Array* a = v.as_array()) {
        for (std::size_t k = 0; k < N; ++k) {
            // A short array fails at the first absent position, after the earlier fields were
            // already given to `field`. For example, a one-element HypothesisInfo array fails at k
            // = 1 with "struct HypothesisInfo with 2 elements".
            if (k >= a->size()) {
                return zeb::fail(json::invalid_length(
                    k, "struct " + std::string(name) + " with " + std::to_string(N) +
                           (N == 1 ? " element" : " elements")));
            }
            ZEB_TRY(field(k, (*a)[k]));
        }
        // A longer array is refused only after all N fields have been read.
        if (a->size() > N) return zeb::fail(json::invalid_length(a->size(), json::elements_in_sequence(N)));
        return {};
    }
    return zeb::fail(json::invalid_type(json::describe(v), "struct " + std::string(name)));
}

// Elements are converted in order, and the first element that fails ends the read with its error.
template <class T, class F>
JsonResult<std::vector<T>> read_vec(const Value& v, F&& element) {
    const Value::Array* a = v.as_array();
    if (!a) return zeb::fail(json::invalid_type(json::describe(v), "a sequence"));
    std::vector<T> out;
    out.reserve(a->size());
    zeb::checks::Ticker ticker;
    for (const Value& e : *a) {
        ticker.tick();
        out.push_back(ZEB_TRY(element(e)));
    }
    return out;
}

// A float such as 1.0 is refused as the wrong type, even when it is whole. A negative integer, or
// one above max, is refused as a wrong value. For example, a version of 256 read with max 255
// fails.
JsonResult<std::uint64_t> read_unsigned(const Value& v, std::string_view expected, std::uint64_t max) {
    const json::Number* n = v.as_number();
    if (!n || n->type() == json::Number::Type::Float)
        return zeb::fail(json::invalid_type(json::describe(v), expected));
    if (n->type() == json::Number::Type::NegInt || n->raw_u64() > max)
        return zeb::fail(json::invalid_value(json::describe(v), expected));
    return n->raw_u64();
}

JsonResult<std::size_t> read_usize(const Value& v) {
    // Because the limit is SIZE_MAX, the cast below cannot lose bits, and on targets with a
    // narrower size_t the larger values are refused.
    std::uint64_t u = ZEB_TRY(read_unsigned(v, "usize", SIZE_MAX));
    return static_cast<std::size_t>(u);
}

JsonResult<std::vector<std::size_t>> read_usize_vec(const Value& v) {
    return read_vec<std::size_t>(v, read_usize);
}

}  // namespace

JsonResult<nbc::CustomFloat> custom_float_from_json(const Value& v) {
    // Any JSON number, integers included, is taken through as_f64. Null gives infinity, which
    // matches the writer's output for a float with no value.
    if (const json::Number* n = v.as_number()) return nbc::CustomFloat(n->as_f64());
    if (v.is_null()) return nbc::CustomFloat::infinity();
    return zeb::fail(JsonError("data did not match any variant of untagged enum CustomFloat"));
}

JsonResult<FloatProbability> float_probability_from_json(const Value& v) {
    if (const json::Number* n = v.as_number()) return FloatProbability(n->as_f64());
    if (v.is_null()) return FloatProbability::unobserved();
    return zeb::fail(JsonError("data did not match any variant of untagged enum FloatProbabilityInner"));
}

JsonResult<DataTable<FloatProbability>> data_table_from_json(const Value& v) {
    auto entries = ZEB_TRY(read_vec<FloatProbability>(v, float_probability_from_json));
    return DataTable<FloatProbability>(std::move(entries));
}

JsonResult<VariablesData> variables_data_from_json(const Value& v) {
    auto counts = ZEB_TRY(read_usize_vec(v));
    return VariablesData(std::move(counts));
}

// Both {"data_table":[...]} and the positional form [[...]] are accepted here.
JsonResult<HypothesisModel<Trained>> hypothesis_model_from_json(const Value& v) {
    HypothesisModel<Trained> m;
    static constexpr std::array<std::string_view, 1> kFields = {"data_table"};
    ZEB_TRY(read_struct(v, "HypothesisModel", kFields, [&](std::size_t, const Value& f) -> JsonResult<void> {
        m.data_table = ZEB_TRY(data_table_from_json(f));
        return {};
    }));
    return m;
}

JsonResult<HypothesisInfo<Trained>> hypothesis_info_from_json(const Value& v) {
    HypothesisInfo<Trained> h;
    static constexpr std::array<std::string_view, 2> kFields = {"model", "dependencies"};
    // k indexes kFields: 0 is "model" and 1 is "dependencies".
    ZEB_TRY(read_struct(v, "HypothesisInfo", kFields, [&](std::size_t k, const Value& f) -> JsonResult<void> {
        if (k == 0)
            h.model = ZEB_TRY(hypothesis_model_from_json(f));
        else
            h.dependencies = ZEB_TRY(read_usize_vec(f));
        return {};
    }));
    return h;
}

// Unlike read_struct, this refuses unknown members and lets a repeated member replace the earlier
// one. Missing members are reported in the order v, data, dim.
JsonResult<nbc::Array2<std::vector<nbc::CustomFloat>>> frequencies_from_json(const Value& v) {
    using Cell = std::vector<nbc::CustomFloat>;
    static constexpr std::string_view kExpected = "ndarray representation";
    std::optional<std::array<std::size_t, 2>> dim;
    std::optional<std::vector<Cell>> data;
    bool has_v = false;

    auto read_version = [&](const Value& f) -> JsonResult<void> {
        // The version is first range-checked as a u8, then it must equal 1.
        std::uint64_t ver = ZEB_TRY(read_unsigned(f, "u8", 255));
        if (ver != 1) return zeb::fail(JsonError("unknown array version: " + std::to_string(ver)));
        has_v = true;
        return {};
    };
    // The dimension must be exactly two usize values.
    auto read_dim = [&](const Value& f) -> JsonResult<void> {
        static constexpr std::string_view kDim = "an array of length 2";
        const Value::Array* a = f.as_array();
        if (!a) return zeb::fail(json::invalid_type(json::describe(f), kDim));
        std::array<std::size_t, 2> d{};
        for (std::size_t k = 0; k < 2; ++k) {
            if (k >= a->size()) return zeb::fail(json::invalid_length(k, kDim));
            d[k] = ZEB_TRY(read_usize((*a)[k]));
        }
        if (a->size() > 2) return zeb::fail(json::invalid_length(a->size(), json::elements_in_sequence(2)));
        dim = d;
        return {};
    };
    auto read_data = [&](const Value& f) -> JsonResult<void> {
        data = ZEB_TRY(read_vec<Cell>(f, [](const Value& c) { return read_vec<nbc::CustomFloat>(c, custom_float_from_json); }));
        return {};
    };

    if (const Value::Object* o = v.as_object()) {
        // A repeated member replaces the earlier one.
        for (const auto& [key, value] : *o) {
            if (key == "v") {
                ZEB_TRY(read_version(value));
            } else if (key == "dim") {
                ZEB_TRY(read_dim(value));
            } else if (key == "data") {
                ZEB_TRY(read_data(value));
            } else {
                return zeb::fail(json::unknown_field(key, {"v", "dim", "data"}));
            }
        }
        if (!has_v) return zeb::fail(json::missing_field("v"));
        if (!data) return zeb::fail(json::missing_field("data"));
        if (!dim) return zeb::fail(json::missing_field("dim"));
    } else if (const Value::Array* a = v.as_array()) {
        // The array form is positional, [v, dim, data]. Each element is read before the next
        // length check, so a bad version is reported ahead of a missing dim.
        if (a->size() < 1) return zeb::fail(json::invalid_length(0, kExpected));
        ZEB_TRY(read_version((*a)[0]));
        if (a->size() < 2) return zeb::fail(json::invalid_length(1, kExpected));
        ZEB_TRY(read_dim((*a)[1]));
        if (a->size() < 3) return zeb::fail(json::invalid_length(2, kExpected));
        ZEB_TRY(read_data((*a)[2]));
        if (a->size() > 3) return zeb::fail(json::invalid_length(a->size(), json::elements_in_sequence(3)));
    } else {
        return zeb::fail(json::invalid_type(json::describe(v), kExpected));
    }
    // Both branches have set dim and data by this point. A dim of [2,3] needs 6 cells. A product
    // that overflows is refused rather than wrapping around to match a shorter data array.
    std::size_t cells = 0;
    if (__builtin_mul_overflow((*dim)[0], (*dim)[1], &cells) || cells != data->size())
        return zeb::fail(JsonError("data and dimension must match in size"));
    return nbc::Array2<Cell>((*dim)[0], (*dim)[1], std::move(*data));
}

namespace {

// Rows stand for parameters (value_counts.size()) and columns for hypotheses.
JsonResult<void> check_frequencies_shape(const nbc::Array2<std::vector<nbc::CustomFloat>>& f, const ModelShape& shape) {
    if (f.rows() == shape.value_counts.size() && f.cols() == shape.hypotheses) return {};
    return zeb::fail(JsonError("frequencies of dimension [" + std::to_string(f.rows()) + ", " +
                               std::to_string(f.cols()) + "] where the model has [" +
                               std::to_string(shape.value_counts.size()) + ", " + std::to_string(shape.hypotheses) +
                               "] (parameters, hypotheses)"));
}

// A dependency must be a valid index both in the shape and in the stored counts. The product of
// the dependencies' value counts must stay within max_variants; with value_counts {2,3,4} and
// dependencies {1,2}, that product is 12. Bounds and the product are checked in input order, and
// duplicates are checked last on a sorted copy.
JsonResult<void> check_dependency_set(std::size_t h, const std::vector<std::size_t>& dependencies,
                                      const VariablesData& stored, const ModelShape& shape) {
    const std::string who = "hypothesis #" + std::to_string(h);
    const std::size_t parameters = std::min(shape.value_counts.size(), stored.counts().size());
    std::uint64_t combinations = 1;
    for (std::size_t d : dependencies) {
        if (d >= parameters)
            return zeb::fail(JsonError("dependency " + std::to_string(d) + " of " + who +
                                       " is beyond the parameters of the model (" + std::to_string(parameters) +
                                       ")"));
        if (__builtin_mul_overflow(combinations, shape.value_counts[d], &combinations) ||
            combinations > shape.max_variants)
            return zeb::fail(JsonError("the dependencies of " + who +
                                       " have more value combinations than max_variants (" +
                                       std::to_string(shape.max_variants) + ")"));
    }
    std::vector<std::size_t> sorted = dependencies;
    std::sort(sorted.begin(), sorted.end());
    if (auto r = std::adjacent_find(sorted.begin(), sorted.end()); r != sorted.end())
        return zeb::fail(JsonError(who + " depends on parameter " + std::to_string(*r) + " more than once"));
    return {};
}

// Hypotheses are checked in index order, and the first failure is returned.
JsonResult<void> check_dependencies(const TrainedModel& m, const ModelShape& shape) {
    const auto& infos = m.hypotheses_models();
    for (std::size_t h = 0; h < infos.size(); ++h)
        ZEB_TRY(check_dependency_set(h, infos[h].dependencies, m.variables_data(), shape));
    return {};
}

// When read_struct succeeds, freq holds a value, because a missing "frequencies" member would have
// failed it. A shape is passed only by the model-data reader.
JsonResult<nbc::TrainedClassifier> read_classifier(const Value& v, const ModelShape* shape) {
    std::optional<nbc::Array2<std::vector<nbc::CustomFloat>>> freq;
    std::vector<nbc::CustomFloat> hyp;
    static constexpr std::array<std::string_view, 2> kFields = {"frequencies", "hypothesis_frequencies"};
    ZEB_TRY(read_struct(v, "Classifier", kFields, [&](std::size_t k, const Value& f) -> JsonResult<void> {
        if (k == 0)
            freq = ZEB_TRY(frequencies_from_json(f));
        else
            hyp = ZEB_TRY(read_vec<nbc::CustomFloat>(f, custom_float_from_json));
        return {};
    }));
    // The classifier needs one table column per hypothesis; a document that
    // breaks this is refused here rather than failing at prediction.
    if (freq->cols() != hyp.size())
        return zeb::fail(JsonError("hypothesis_frequencies and the columns of frequencies must match in size"));
    // Checked before the classifier is built: building walks every row.
    if (shape) ZEB_TRY(check_frequencies_shape(*freq, *shape));
    return nbc::TrainedClassifier(std::move(*freq), std::move(hyp));
}

}  // namespace

JsonResult<nbc::TrainedClassifier> classifier_from_json(const Value& v) {
    return read_classifier(v, nullptr);
}

// Dependencies are not checked here. read_model_data checks them against a shape after this
// returns.
JsonResult<TrainedModel> model_from_json(const Value& v) {
    std::vector<HypothesisInfo<Trained>> infos;
    VariablesData vars;
    static constexpr std::array<std::string_view, 2> kFields = {"hypotheses_models", "variables_data"};
    ZEB_TRY(read_struct(v, "Model", kFields, [&](std::size_t k, const Value& f) -> JsonResult<void> {
        if (k == 0)
            infos = ZEB_TRY(read_vec<HypothesisInfo<Trained>>(f, hypothesis_info_from_json));
        else
            vars = ZEB_TRY(variables_data_from_json(f));
        return {};
    }));
    return TrainedModel(std::move(infos), std::move(vars));
}

// ---------------------------------------------------------------------------
// The envelope

namespace {

// The position of a name in this array is the tag index that convert and type_name rely on.
constexpr std::array<std::string_view, 3> kVariants = {"Naive", "Mi", "Mcmc"};

// The identifier is matched against kVariants by linear search. An unknown name fails with the
// list of variants, positioned at the identifier.
JsonResult<std::size_t> read_tag(json::Deserializer& de) {
    std::string_view v = ZEB_TRY(de.deserialize_identifier("variant identifier"));
    std::size_t k = 0;
    for (std::string_view n : kVariants) {
        if (n == v) return k;
        ++k;
    }
    return zeb::fail(de.fix_position(json::unknown_variant(v, {"Naive", "Mi", "Mcmc"})));
}

// tag is an index into kVariants. content is the rest of the envelope, rebuilt as an Object or an
// Array.
struct Tagged {
    std::size_t tag;
    Value content;
};

// Reads the document's top value: its tag and the other members (or the
// other elements, when the envelope is written as an array).
JsonResult<Tagged> read_tagged(json::Deserializer& de) {
    static constexpr std::string_view kExpected = "internally tagged enum NupraModelData";
    // A negative result means the input ended before any value.
    int peek = de.parse_whitespace();
    if (peek < 0) return zeb::fail(de.peek_error(json::code::kEofWhileParsingValue));
    if (peek == '{') {
        ZEB_TRY(de.enter());
        de.eat();
        std::optional<std::size_t> tag;
        Value::Object members;
        // "type" may appear at any position among the members. Every other member is parsed as a
        // full Value and kept in its original order.
        JsonResult<void> ret = de.for_each_member([&](std::string_view key, json::Deserializer& m) -> JsonResult<void> {
            if (key == "type") {
                if (tag) return zeb::fail(json::duplicate_field("type"));
                ZEB_TRY(m.parse_object_colon());
                tag = ZEB_TRY(read_tag(m));
                return {};
            }
            std::string k(key);
            ZEB_TRY(m.parse_object_colon());
            Value v = ZEB_TRY(m.deserialize_value());
            members.emplace_back(std::move(k), std::move(v));
            return {};
        });
        // A missing tag is reported only when walking the members succeeded.
        if (ret && !tag) ret = zeb::fail(json::missing_field("type"));
        // leave and end_map run even after a failure, pairing with enter. An error from the
        // members takes precedence over an error from closing the map.
        de.leave();
        auto end = de.end_map();
        if (!ret) return zeb::fail(de.fix_position(std::move(ret).error()));
        if (!end) return zeb::fail(std::move(end).error());
        return Tagged{*tag, Value(std::move(members))};
    }
    // In the array form, the first element is the tag and the rest are read by read_struct's
    // positional branch. An empty array is reported as a missing "type".
    if (peek == '[') {
        ZEB_TRY(de.enter());
        de.eat();
        std::size_t tag = 0;
        Value::Array rest;
        JsonResult<void> ret = [&]() -> JsonResult<void> {
            bool first = true;
            if (!ZEB_TRY(de.next_element(first))) return zeb::fail(json::missing_field("type"));
            tag = ZEB_TRY(read_tag(de));
            while (ZEB_TRY(de.next_element(first))) rest.push_back(ZEB_TRY(de.deserialize_value()));
            return {};
        }();
        de.leave();
        auto end = de.end_seq();
        if (!ret) return zeb::fail(de.fix_position(std::move(ret).error()));
        if (!end) return zeb::fail(std::move(end).error());
        return Tagged{tag, Value(std::move(rest))};
    }
    // Any other value is of the wrong kind.
    Value v = ZEB_TRY(de.deserialize_value());
    return zeb::fail(de.fix_position(json::invalid_type(json::describe(v), kExpected)));
}

}  // namespace

namespace {

JsonResult<NupraModelData> read_model_data(std::string_view text, const ModelShape* shape) {
    json::Deserializer de(text);
    // The cap is clamped to SIZE_MAX so that the conversion to size_t cannot lose bits.
    if (shape) de.limit_values(static_cast<std::size_t>(std::min<std::uint64_t>(shape->max_json_values, SIZE_MAX)));
    Tagged t = ZEB_TRY(read_tagged(de));
    // The variant's members are read from the buffered envelope: their errors
    // take the position where reading stopped, just after the envelope.
    auto convert = [&]() -> JsonResult<NupraModelData> {
        if (t.tag == 0) {
            auto c = ZEB_TRY(read_classifier(t.content, shape));
            return NupraModelData(NupraModelData::Naive{std::move(c)});
        }
        auto m = ZEB_TRY(model_from_json(t.content));
        // Dependency checks run only for Mi and Mcmc, and only when a shape is given.
        if (shape) ZEB_TRY(check_dependencies(m, *shape));
        if (t.tag == 1) return NupraModelData(NupraModelData::Mi{std::move(m)});
        return NupraModelData(NupraModelData::Mcmc{std::move(m)});
    };
    auto out = convert();
    if (!out) return zeb::fail(de.fix_position(std::move(out).error()));
    // Trailing text is checked only after the content has converted, so a conversion error is
    // reported before a trailing-character error.
    ZEB_TRY(de.end());
    return out;
}

}  // namespace

JsonResult<NupraModelData> model_data_from_json(std::string_view text) {
    return read_model_data(text, nullptr);
}

JsonResult<NupraModelData> model_data_from_json(std::string_view text, const ModelShape& shape) {
    return read_model_data(text, &shape);
}

}  // namespace nupra::ml
