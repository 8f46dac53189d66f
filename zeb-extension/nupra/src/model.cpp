/*
 * Defines how a model's parameters and hypotheses map JSON record values to discrete bucket
 * indices, and how that description is built from storage rows and serialized back to JSON.
 * build_model_description validates type and distribution pairs and sorts each value domain.
 * value_index and values_count rely on that sorted order: floats are bucketed by boundary count
 * under an IEEE total order, and integers by exact match. InstrumentedRecord parses one JSON
 * object and answers parameter and hypothesis lookups by id through its description.
 */
#include "nupra/model.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

// (reader used below)

namespace nupra {

namespace json = zeb::json;

// ---------------------------------------------------------------------------
// Value domains

std::size_t values_count(const ParameterType& t) noexcept {
    // A Float8 with n boundaries splits the line into n+1 buckets, matching the largest index
    // value_index can return.
    if (t.is_bool()) return 2;
    if (const auto* f = t.float8()) return f->ranges.size() + 1;
    // Any type that is neither Bool nor Float8 is treated as DiscreteInteger here, with no null
    // check on the result.
    return t.discrete_integer()->acceptable.size();
}

namespace {

// IEEE 754 total order key: -NaN < -inf < ... < -0.0 < +0.0 < ... < +inf < NaN.
inline std::int64_t total_order_key(double d) noexcept {
    // For negative doubles the mask is all bits except the sign, which reverses their order so
    // plain signed comparison follows the total order. Example: -0.0 has bits INT64_MIN and a key
    // of -1, while +0.0 has a key of 0, so -0.0 sorts before +0.0.
    auto bits = std::bit_cast<std::int64_t>(d);
    return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

inline bool total_less(double a, double b) noexcept { return total_order_key(a) < total_order_key(b); }

}  // namespace

std::optional<std::size_t> value_index(const ParameterType& t, const json::ValueRef& v) noexcept {
    // The case labels depend on kind holding Bool at index 0 and Float8 at index 1, because
    // std::get in case 1 names Float8 directly.
    switch (t.kind.index()) {
        case 0:  // Bool
            if (auto b = v.as_bool()) return *b ? 1 : 0;
            return std::nullopt;
        case 1: {  // Float8: count of boundaries b with b <= x (total order)
            const json::Number* n = v.as_number();
            if (!n) return std::nullopt;
            const auto& ranges = std::get<ParameterType::Float8>(t.kind).ranges;
            if (ranges.empty()) return 0;
            const double x = n->as_f64();
            // The binary search needs ranges sorted by total_less, which build_model_description
            // guarantees. With ranges [0.0, 1.0], x = -3 gives 0, x = 0.5 gives 1, and x = 1.0
            // gives 2. With a +0.0 boundary, x = -0.0 lands in bucket 0.
            auto it = std::upper_bound(ranges.begin(), ranges.end(), x, total_less);
            return static_cast<std::size_t>(it - ranges.begin());
        }
        default: {  // DiscreteInteger
            const json::Number* n = v.as_number();
            if (!n) return std::nullopt;
            auto x = n->as_i64();
            // A number that as_i64 cannot represent yields no index rather than being rounded.
            if (!x) return std::nullopt;
            const auto& acc = std::get<ParameterType::DiscreteInteger>(t.kind).acceptable;
            auto it = std::lower_bound(acc.begin(), acc.end(), *x);
            // Only exact members of the sorted acceptable list get an index; any other integer
            // gives nullopt.
            if (it == acc.end() || *it != *x) return std::nullopt;
            return static_cast<std::size_t>(it - acc.begin());
        }
    }
}

std::optional<std::size_t> ModelDescription::parameter_value_by_id(std::size_t id,
                                                                   const Values& values) const noexcept {
    // An out-of-range id and an empty value set both give nullopt, as does a value whose name is
    // absent or whose type does not match.
    if (id >= parameters.size() || values.empty()) return std::nullopt;
    const Parameter& p = parameters[id];
    const json::ValueRef* v = values.find(p.name);
    if (!v) return std::nullopt;
    return value_index(p.type_, *v);
}

std::optional<bool> ModelDescription::hypothesis_value_by_id(std::size_t id,
                                                            const Values& values) const noexcept {
    if (id >= hypotheses.size() || values.empty()) return std::nullopt;
    const json::ValueRef* v = values.find(hypotheses[id]);
    if (!v) return std::nullopt;
    // A present but non-boolean value also gives nullopt, through as_bool.
    return v->as_bool();
}

// ---------------------------------------------------------------------------
// Stored JSON form

void write_json(json::Writer& w, const ModelDescription& d) {
    // Produces {"parameters":[{"name":…,"type_":"Bool" | {"Float8":{"ranges":[…]}} |
    // {"DiscreteInteger":{"acceptable":[…]}}}, …],"hypotheses":[…]}, with domains written in their
    // stored sorted order.
    w.begin_object();
    w.key("parameters");
    w.begin_array();
    for (const Parameter& p : d.parameters) {
        w.begin_object();
        w.key("name");
        w.string(p.name);
        w.key("type_");
        if (p.type_.is_bool()) {
            w.string("Bool");
        } else if (const auto* f = p.type_.float8()) {
            w.begin_object();
            w.key("Float8");
            w.begin_object();
            w.key("ranges");
            w.begin_array();
            for (double r : f->ranges) w.f64(r);
            w.end_array();
            w.end_object();
            w.end_object();
        } else {
            const auto* di = p.type_.discrete_integer();
            w.begin_object();
            w.key("DiscreteInteger");
            w.begin_object();
            w.key("acceptable");
            w.begin_array();
            for (std::int64_t a : di->acceptable) w.i64(a);
            w.end_array();
            w.end_object();
            w.end_object();
        }
        w.end_object();
    }
    w.end_array();
    w.key("hypotheses");
    w.begin_array();
    for (const std::string& h : d.hypotheses) w.string(h);
    w.end_array();
    w.end_object();
}

std::string to_json(const ModelDescription& d) {
    std::string out;
    json::Writer w(out);
    write_json(w, d);
    return out;
}

// ---------------------------------------------------------------------------
// Submission checks

std::string_view to_text(StorageParameterType t) noexcept {
    switch (t) {
        case StorageParameterType::Float8: return "float8";
        case StorageParameterType::Bool: return "bool";
        case StorageParameterType::DiscreteInteger: return "integer";
    }
    // Reached only for a value outside the three enumerators.
    return "";
}

std::string_view to_text(StorageParameterDistribution d) noexcept {
    // Every distribution other than Discrete is reported as "bool".
    return d == StorageParameterDistribution::Discrete ? "discrete" : "bool";
}

// Hypotheses and parameters are numbered separately by their order among rows of their own kind,
// and these positions are the ids the lookups use. The first invalid row fails the whole build.
zeb::Result<ModelDescription, DescriptionError> build_model_description(
    std::vector<StorageModelParameter> params) {
    ModelDescription d;
    for (StorageModelParameter& p : params) {
        std::string name(p.name);
        if (p.is_hypothesis) {
            if (p.type != StorageParameterType::Bool)
                return zeb::fail(DescriptionError("Hypothesis " + name + ": type must be `bool`"));
            if (p.distrib != StorageParameterDistribution::Bool)
                return zeb::fail(DescriptionError("Hypothesis " + name + ": distribution must be `bool`"));
            d.hypotheses.push_back(std::move(name));
            continue;
        }
        using T = StorageParameterType;
        using D = StorageParameterDistribution;
        // The only accepted pairs are float8/discrete, bool/bool and integer/discrete.
        const bool compatible = (p.type == T::Float8 && p.distrib == D::Discrete) ||
                                (p.type == T::Bool && p.distrib == D::Bool) ||
                                (p.type == T::DiscreteInteger && p.distrib == D::Discrete);
        if (!compatible) {
            std::string msg = "Parameter " + name + ": distribution `";
            msg += to_text(p.distrib);
            msg += "` is incompatible with type `";
            msg += to_text(p.type);
            msg += "`";
            return zeb::fail(DescriptionError(std::move(msg)));
        }
        switch (p.type) {
            case T::Float8: {
                std::vector<double> ranges = std::move(p.ranges);
                // Sorting with total_less matches the comparator value_index passes to
                // upper_bound, so bucketing stays consistent for -0.0 and NaN boundaries.
                std::sort(ranges.begin(), ranges.end(), total_less);
                d.parameters.push_back(Parameter{std::move(name), ParameterType::Float8{std::move(ranges)}});
                break;
            }
            case T::Bool:
                d.parameters.push_back(Parameter{std::move(name), ParameterType::Bool{}});
                break;
            case T::DiscreteInteger: {
                std::vector<std::int64_t> acc = std::move(p.acceptable);
                // Ascending order is required by the lower_bound lookup in value_index.
                std::sort(acc.begin(), acc.end());
                d.parameters.push_back(Parameter{std::move(name), ParameterType::DiscreteInteger{std::move(acc)}});
                break;
            }
        }
    }
    return d;
}

// ---------------------------------------------------------------------------
// Records

json::JsonResult<InstrumentedRecord> InstrumentedRecord::parse(const ModelDescription& d,
                                                               std::string_view text) {
    InstrumentedRecord r(d);
    auto res = r.assign(text);
    if (!res) return zeb::fail(std::move(res).error());
    return r;
}

json::JsonResult<std::monostate> InstrumentedRecord::assign(std::string_view text) {
    auto res = json::parse_object_into(text, values_);
    // Clearing on failure leaves no partially parsed values, so later lookups hit the empty check
    // and return nullopt.
    if (!res) values_.clear();
    return res;
}

std::optional<bool> InstrumentedRecord::get_hypothesis(std::size_t id) const {
    // Ids here are positions in the description's hypotheses list, not in the record.
    return description_->hypothesis_value_by_id(id, values_);
}

std::optional<std::size_t> InstrumentedRecord::parameter_value(std::size_t id) const {
    return description_->parameter_value_by_id(id, values_);
}

}  // namespace nupra
