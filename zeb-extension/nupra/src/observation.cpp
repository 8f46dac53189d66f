/*
 * Builds the ObservationError messages raised when a JSON record does not fit a model description,
 * and chooses which of an InstrumentedRecord's findings to report. check_observation reads the
 * findings gathered when the record was assigned. It reports invalid values first, then unknown
 * keys, and, when learning, also missing parameters, missing hypotheses and null hypothesis
 * values. Each error carries a message, a DETAIL giving the expected domain and what the record
 * gave, and sometimes a hint. shown_value and listed shorten long values and long lists so that
 * messages stay bounded.
 */
#include "nupra/observation.hpp"

#include "zebx/pure/quote.hpp"

namespace nupra {

namespace {

namespace json = zeb::json;

// Values listed in a message before the rest is only counted.
constexpr std::size_t kListed = 20;
// Bytes of a value shown in a message.
constexpr std::size_t kShownBytes = 60;

// Names a JSON kind as it reads in a DETAIL, such as "the record gives a string."; the final
// return covers any value outside the listed enumerators.
std::string_view kind_name(json::Kind k) noexcept {
    switch (k) {
        case json::Kind::Null: return "null";
        case json::Kind::Bool: return "a boolean";
        case json::Kind::Number: return "a number";
        case json::Kind::String: return "a string";
        case json::Kind::Array: return "an array";
        case json::Kind::Object: return "an object";
    }
    return "a value";
}

// Joins at most kListed values with ", " through append, then gives the total: 25 values yield the
// first 20 plus ", ... (25 in all)". An empty vector yields an empty string, so callers test for
// empty first.
template <class T, class Append>
std::string listed(const std::vector<T>& values, Append&& append) {
    std::string out;
    for (std::size_t i = 0; i < values.size() && i < kListed; ++i) {
        if (i > 0) out += ", ";
        append(out, values[i]);
    }
    if (values.size() > kListed) out += ", ... (" + std::to_string(values.size()) + " in all)";
    return out;
}

std::string quoted_names(const std::vector<std::string>& names) {
    return listed(names, [](std::string& out, const std::string& n) { out += zeb::quote_name(n); });
}

// Copies the parameter names so they can be quoted through the same path as the hypotheses.
std::vector<std::string> parameter_names(const ModelDescription& d) {
    std::vector<std::string> names;
    names.reserve(d.parameters.size());
    for (const Parameter& p : d.parameters) names.push_back(p.name);
    return names;
}

// "The model's parameters are "a", "b"; its hypotheses are "h"."
std::string model_keys(const ModelDescription& d) {
    std::string out = "The model's parameters are ";
    out += d.parameters.empty() ? "none" : quoted_names(parameter_names(d));
    out += "; its hypotheses are ";
    out += d.hypotheses.empty() ? "none" : quoted_names(d.hypotheses);
    return out + ".";
}

// Why a number is not a value of an integer parameter: "which is not among
// them." and the like, for the DETAIL.
std::string why_not_integer_value(const json::ValueRef& v) {
    // Precondition: v is a number, because as_number() is dereferenced. The number is classified
    // from its double and its raw text. An integer that fits gets the first case, because it was
    // refused only for not being in the list.
    const json::WholeNumber w = json::whole_number(*v.as_number(), v.raw());
    switch (w.kind) {
        case json::WholeNumber::Kind::Integer: return ", which is not among them.";
        case json::WholeNumber::Kind::OutOfRange:
            return ", which is out of range: an integer parameter's values lie between -9223372036854775808 and "
                   "9223372036854775807.";
        case json::WholeNumber::Kind::Fraction: break;
    }
    return ", which is not an integer.";
}

const char* const kOnlyModelKeys =
    "Give only the model's parameters and hypotheses, for example with json_build_object().";

}  // namespace

// Values of up to 60 bytes are shown whole; longer ones are cut to at most 60 bytes and followed
// by "...".
std::string shown_value(std::string_view raw) {
    if (raw.size() <= kShownBytes) return std::string(raw);
    std::size_t cut = kShownBytes;
    // Not inside a UTF-8 sequence.
    while (cut > 0 && (static_cast<unsigned char>(raw[cut]) & 0xC0) == 0x80) --cut;
    return std::string(raw.substr(0, cut)) + "...";
}

// Precondition: a type that is neither bool nor float8 is a discrete integer, because its pointer
// is used as is.
std::string describe_domain(const ParameterType& t) {
    if (t.is_bool()) return "bool: true or false";
    if (const auto* f = t.float8()) {
        std::string out = "float8: a number";
        if (!f->ranges.empty())
            out += " (intervals split at " +
                   listed(f->ranges, [](std::string& o, double r) { json::append_f64(o, r); }) + ")";
        return out;
    }
    const auto& acceptable = t.discrete_integer()->acceptable;
    // An empty acceptable list is stated outright, since no value can match it.
    if (acceptable.empty()) return "integer: none, its list of acceptable values is empty";
    return "integer: one of " +
           listed(acceptable, [](std::string& o, std::int64_t a) { o += std::to_string(a); });
}

ObservationError ObservationError::unknown_key(const ModelDescription& d, std::string_view key) {
    return ObservationError("Record contains unknown key " + zeb::quote_name(key),
                            "The key is neither a parameter nor a hypothesis of the model. " + model_keys(d),
                            kOnlyModelKeys);
}

ObservationError ObservationError::invalid_parameter_value(const ModelDescription& d, std::size_t id,
                                                           const json::ValueRef& value) {
    const Parameter& p = d.parameters[id];
    std::string detail = "Parameter " + zeb::quote_name(p.name) + " (#" + std::to_string(id) + ") takes " +
                         describe_domain(p.type_) + "; the record gives ";
    // Only a number given to an integer parameter is shown with the reason it fails. Any other
    // mismatch is described by its JSON kind alone.
    const bool outside = p.type_.discrete_integer() != nullptr && value.kind() == json::Kind::Number;
    if (outside)
        detail += shown_value(value.raw()) + why_not_integer_value(value);
    else
        detail += std::string(kind_name(value.kind())) + ".";
    return ObservationError(
        "Record contains invalid value " + shown_value(value.raw()) + " for parameter " + zeb::quote_name(p.name),
        std::move(detail), {});
}

ObservationError ObservationError::invalid_hypothesis_value(const ModelDescription& d, std::size_t id,
                                                            const json::ValueRef& value) {
    const std::string& name = d.hypotheses[id];
    return ObservationError(
        "Record contains invalid value " + shown_value(value.raw()) + " for hypothesis " + zeb::quote_name(name),
        "Hypothesis " + zeb::quote_name(name) + " (#" + std::to_string(id) + ") takes true or false; the record gives " +
            std::string(kind_name(value.kind())) + ".",
        {});
}

ObservationError ObservationError::missing_parameter(const ModelDescription& d, std::size_t id) {
    const Parameter& p = d.parameters[id];
    return ObservationError("Parameter #" + std::to_string(id) + " not found in a provided record: " +
                                zeb::quote_name(p.name),
                            "The record has no key " + zeb::quote_name(p.name) + "; the parameter takes " +
                                describe_domain(p.type_) + ".",
                            {});
}

// Unlike a missing parameter, this error has a hint, because learning needs every hypothesis's
// truth value.
ObservationError ObservationError::missing_hypothesis(const ModelDescription& d, std::size_t id) {
    const std::string& name = d.hypotheses[id];
    return ObservationError("Hypothesis #" + std::to_string(id) + " not found in a provided record: " +
                                zeb::quote_name(name),
                            "The record has no key " + zeb::quote_name(name) +
                                "; learning needs the truth value (true or false) of every hypothesis.",
                            "Leave out the rows whose outcome is unknown, for example with a WHERE clause.");
}

namespace {

// The key of the observation, earliest in its text, that names neither a
// parameter nor a hypothesis.
std::string_view first_unknown_key(const InstrumentedRecord& record) {
    // Keeps the unknown key whose text starts earliest by comparing the addresses of the key
    // views. This relies on every key pointing into the same record text, where a lower address
    // comes earlier.
    const ModelDescription& d = record.description();
    std::string_view first;
    record.values().for_each([&](std::string_view key, const json::ValueRef&) {
        // Skips keys that start after the one already found, since the visiting order need not
        // follow the text.
        if (!first.empty() && key.data() > first.data()) return;
        for (const Parameter& p : d.parameters)
            if (p.name == key) return;
        for (const std::string& h : d.hypotheses)
            if (h == key) return;
        first = key;
    });
    return first;
}

}  // namespace

// Reports at most one error, in a fixed order: invalid parameter value, invalid hypothesis value,
// unknown key. For Classify it stops there, so missing keys and null hypotheses pass. Otherwise it
// goes on to missing parameter, missing hypothesis and null hypothesis.
std::optional<ObservationError> check_observation(const InstrumentedRecord& record, ObservationUse use) {
    using R = InstrumentedRecord;
    const R::Findings& f = record.findings();
    const ModelDescription& d = record.description();
    // The result of find is dereferenced without a test. This holds because value_of is called
    // only for a key that the findings report as present with a bad value.
    auto value_of = [&](const std::string& name) -> const json::ValueRef& { return *record.values().find(name); };
    if (f.invalid_parameter != R::kAbsent)
        return ObservationError::invalid_parameter_value(d, f.invalid_parameter,
                                                         value_of(d.parameters[f.invalid_parameter].name));
    if (f.invalid_hypothesis != R::kAbsent)
        return ObservationError::invalid_hypothesis_value(d, f.invalid_hypothesis,
                                                          value_of(d.hypotheses[f.invalid_hypothesis]));
    if (f.unknown_keys) return ObservationError::unknown_key(d, first_unknown_key(record));
    if (use == ObservationUse::Classify) return std::nullopt;
    if (f.missing_parameter != R::kAbsent) return ObservationError::missing_parameter(d, f.missing_parameter);
    if (f.missing_hypothesis != R::kAbsent) return ObservationError::missing_hypothesis(d, f.missing_hypothesis);
    // A null hypothesis is reported as an invalid hypothesis value, whose DETAIL reads "the record
    // gives null.".
    if (f.null_hypothesis != R::kAbsent)
        return ObservationError::invalid_hypothesis_value(d, f.null_hypothesis,
                                                          value_of(d.hypotheses[f.null_hypothesis]));
    return std::nullopt;
}

}  // namespace nupra
