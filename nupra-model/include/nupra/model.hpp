// The model description: parameters with their value domains and hypotheses,
// how a submission is checked and converted, its stored JSON form, and the
// record adapter that reads one observation through a description.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "nupra/record.hpp"
#include "zebx/pure/error.hpp"
#include "zebx/pure/json.hpp"
#include "zebx/pure/result.hpp"

namespace nupra {

// ---------------------------------------------------------------------------
// Canonical description

// The kind of a parameter's values: a tagged variant.
struct ParameterType {
    struct Bool {
        bool operator==(const Bool&) const = default;
    };
    // Interval boundaries in ascending (total) order.
    struct Float8 {
        std::vector<double> ranges;
        bool operator==(const Float8&) const = default;
    };
    // The accepted values in ascending order.
    struct DiscreteInteger {
        std::vector<std::int64_t> acceptable;
        bool operator==(const DiscreteInteger&) const = default;
    };

    std::variant<Bool, Float8, DiscreteInteger> kind;

    ParameterType() = default;
    ParameterType(Bool b) : kind(b) {}
    ParameterType(Float8 f) : kind(std::move(f)) {}
    ParameterType(DiscreteInteger d) : kind(std::move(d)) {}

    bool is_bool() const noexcept { return std::holds_alternative<Bool>(kind); }
    const Float8* float8() const noexcept { return std::get_if<Float8>(&kind); }
    const DiscreteInteger* discrete_integer() const noexcept { return std::get_if<DiscreteInteger>(&kind); }

    bool operator==(const ParameterType&) const = default;
};

// Number of values of a parameter: 2 for Bool, boundaries + 1 for Float8,
// the number of acceptable values for DiscreteInteger.
std::size_t values_count(const ParameterType& t) noexcept;

struct Parameter {
    std::string name;
    ParameterType type_;
    bool operator==(const Parameter&) const = default;
};

// The values of one observation: name -> JSON value, keys borrowed from the
// observation's text (those written with escapes decoded and kept by the map).
using Values = zeb::json::ObjectMap;

struct ModelDescription {
    std::vector<Parameter> parameters;  // id = position
    std::vector<std::string> hypotheses;  // id = position

    // Value index of parameter `id` in `values`, or nothing (unknown id,
    // missing name, unusable value).
    std::optional<std::size_t> parameter_value_by_id(std::size_t id, const Values& values) const noexcept;
    // Truth value of hypothesis `id` in `values`, or nothing.
    std::optional<bool> hypothesis_value_by_id(std::size_t id, const Values& values) const noexcept;

    bool operator==(const ModelDescription&) const = default;
};

// Value index of a JSON value for a parameter type (interval number, position
// among the acceptable values, 0/1 for booleans), or nothing.
std::optional<std::size_t> value_index(const ParameterType& t, const zeb::json::ValueRef& v) noexcept;

// Stored JSON form: {"parameters":[{"name":..,"type_":..},..],"hypotheses":[..]}
void write_json(zeb::json::Writer& w, const ModelDescription& d);
std::string to_json(const ModelDescription& d);
zeb::json::JsonResult<ModelDescription> model_description_from_json(std::string_view text);

// ---------------------------------------------------------------------------
// Submission

enum class StorageParameterType { Float8, Bool, DiscreteInteger };
enum class StorageParameterDistribution { Discrete, Bool };

// Text forms used in messages: "float8", "bool", "integer"; "discrete", "bool".
std::string_view to_text(StorageParameterType t) noexcept;
std::string_view to_text(StorageParameterDistribution d) noexcept;

// One element of a submitted description.
struct StorageModelParameter {
    std::string name;
    StorageParameterType type = StorageParameterType::Bool;
    StorageParameterDistribution distrib = StorageParameterDistribution::Bool;
    std::vector<double> ranges;
    std::vector<std::int64_t> acceptable;
    bool is_hypothesis = false;
    // Whether "ranges" and "acceptable" were given at all, and the keys of
    // the members that are no field, in document order.
    bool has_ranges = false;
    bool has_acceptable = false;
    std::vector<std::string> unknown_fields;

    bool operator==(const StorageModelParameter&) const = default;
};

// Reads a submission: a JSON array of parameter declarations.
zeb::json::JsonResult<std::vector<StorageModelParameter>> parse_submission(std::string_view text);

// A broken rule of a submission. The message is the complete text (no
// prefix); the SQL layer raises it as a server error, with SQLSTATE 22023
// (invalid_parameter_value) and the DETAIL and HINT given here.
class DescriptionError final : public zeb::Error {
public:
    explicit DescriptionError(std::string msg, std::string detail = {}, std::string hint = {})
        : msg_(std::move(msg)), detail_(std::move(detail)), hint_(std::move(hint)) {}
    std::string message() const override { return msg_; }
    int sqlstate() const noexcept override { return zeb::sqlstate::kInvalidParameterValue; }
    std::string detail() const override { return detail_; }
    std::string hint() const override { return hint_; }

private:
    std::string msg_;
    std::string detail_;
    std::string hint_;
};

// What the declarations of a new description must also be, checked at
// creation (stored descriptions may have been submitted without it): no
// member other than the fields, and "ranges" or "acceptable" only where they
// apply (a "float8" or a "discrete_integer" parameter). The first broken
// rule, in declaration order, is returned.
zeb::Result<void, DescriptionError> check_new_fields(const std::vector<StorageModelParameter>& params);

// Checks the declarations in order and builds the canonical description;
// the first broken rule is returned.
zeb::Result<ModelDescription, DescriptionError> build_model_description(
    std::vector<StorageModelParameter> params);

// What a description must also be to be stored, checked once it is built:
// every name (parameters and hypotheses alike: an observation's keys name
// both) is declared once, every "discrete_integer" parameter has at least
// one acceptable value, and there is at least one hypothesis. The first
// broken rule, in that order, is returned.
zeb::Result<void, DescriptionError> check_description(const ModelDescription& d);

// Everything a new description must be, checked at creation: the rules of
// check_description and, for new descriptions only (models stored before
// these rules keep working, and may be created again unchanged), non-empty
// names, at least one parameter, at least one boundary in the ranges of
// every "float8" parameter and no acceptable value listed twice. The first
// broken rule is returned: empty names first (a repeated empty name is an
// empty name), then check_description's rules, then the parameters, then
// the lists.
zeb::Result<void, DescriptionError> check_new_description(const ModelDescription& d);

// ---------------------------------------------------------------------------
// Observations

// One observation seen through a description. Borrows the description and the
// observation's text: both must outlive the record.
class InstrumentedRecord final : public Record {
public:
    explicit InstrumentedRecord(const ModelDescription& d);

    // Reads one observation (a JSON object; keys without an escaped NUL; the
    // last occurrence of a key wins).
    static zeb::json::JsonResult<InstrumentedRecord> parse(const ModelDescription& d, std::string_view text);
    // Re-reads this record from another observation, reusing its storage
    // (the fast path for loops over many samples). The value index of every
    // parameter and the truth value of every hypothesis are looked up once
    // here, so the learners' repeated lookups read them directly. On error
    // the record is left empty.
    zeb::json::JsonResult<void> assign(std::string_view text);

    std::optional<bool> get_hypothesis(std::size_t id) const override;
    std::optional<std::size_t> parameter_value(std::size_t id) const override;

    const ModelDescription& description() const noexcept { return *description_; }
    const Values& values() const noexcept { return values_; }

    static constexpr std::size_t kAbsent = static_cast<std::size_t>(-1);

    // What the last `assign` found wrong or missing, by position (kAbsent
    // for none): the first parameter and the first hypothesis whose value is
    // unusable (wrong JSON type, outside the domain; null for a hypothesis
    // counts apart), the first one missing, and whether the observation has
    // keys that are neither. check_observation (observation.hpp) turns them
    // into an error.
    struct Findings {
        std::size_t invalid_parameter = kAbsent;
        std::size_t missing_parameter = kAbsent;
        std::size_t invalid_hypothesis = kAbsent;
        std::size_t null_hypothesis = kAbsent;
        std::size_t missing_hypothesis = kAbsent;
        bool unknown_keys = false;
    };
    const Findings& findings() const noexcept { return findings_; }

private:
    const ModelDescription* description_;
    Values values_;
    Findings findings_;
    // Per parameter, then per hypothesis: whether its name differs from
    // every earlier one, so that a key is counted once however many
    // positions share its name.
    std::vector<bool> distinct_;
    // Per parameter: its value index, or kAbsent.
    std::vector<std::size_t> parameter_indexes_;
    // Per hypothesis: 1 true, 0 false, -1 absent.
    std::vector<signed char> hypothesis_values_;
};

}  // namespace nupra
