// What is wrong with one observation seen through a description: a key that
// is neither a parameter nor a hypothesis, a value of the wrong JSON type, a
// value outside its parameter's domain, or a name the learning needs that is
// missing. The error names the parameter, shows the value as given and says
// what was expected.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "nupra/model.hpp"
#include "zebx/pure/error.hpp"
#include "zebx/pure/json.hpp"

namespace nupra {

// What an observation is read for. Learning needs every parameter and a
// truth value of every hypothesis; classifying reads the parameters the
// prediction needs and ignores the hypotheses, which may then be null.
enum class ObservationUse { Learn, Classify };

class ObservationError final : public zeb::Error {
public:
    // "Record contains unknown key {key}"
    static ObservationError unknown_key(const ModelDescription& d, std::string_view key);
    // "Record contains invalid value {value} for parameter {name}"
    static ObservationError invalid_parameter_value(const ModelDescription& d, std::size_t id,
                                                    const zeb::json::ValueRef& value);
    // "Record contains invalid value {value} for hypothesis {name}"
    static ObservationError invalid_hypothesis_value(const ModelDescription& d, std::size_t id,
                                                     const zeb::json::ValueRef& value);
    // "Parameter #{id} not found in a provided record: {name}"
    static ObservationError missing_parameter(const ModelDescription& d, std::size_t id);
    // "Hypothesis #{id} not found in a provided record: {name}"
    static ObservationError missing_hypothesis(const ModelDescription& d, std::size_t id);

    std::string message() const override { return message_; }
    int sqlstate() const noexcept override { return zeb::sqlstate::kInvalidParameterValue; }
    std::string detail() const override { return detail_; }
    std::string hint() const override { return hint_; }

private:
    ObservationError(std::string message, std::string detail, std::string hint)
        : message_(std::move(message)), detail_(std::move(detail)), hint_(std::move(hint)) {}

    std::string message_;
    std::string detail_;
    std::string hint_;
};

// The first thing wrong with the observation last assigned to `record`, for
// `use`, or nothing: an unusable parameter value, then an unusable hypothesis
// value, then a key the model does not know (the first in the text), then,
// for learning, a missing parameter, a missing hypothesis or a null one.
std::optional<ObservationError> check_observation(const InstrumentedRecord& record, ObservationUse use);

// What a parameter takes, for messages: "bool: true or false", "float8: a
// number (intervals split at 18.0, 65.0)", "integer: one of 1, 2, 5".
std::string describe_domain(const ParameterType& t);

// A value as written in the observation, shortened to a readable length.
std::string shown_value(std::string_view raw);

}  // namespace nupra
