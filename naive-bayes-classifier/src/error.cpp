/*
 * Builds the readable text for each alternative of the Error variant. It visits the variant and
 * picks a message by the alternative's type. Each message interpolates that alternative's numeric
 * fields, such as the parameter index, hypothesis index, value or count.
 */
#include "nbc/error.hpp"

#include <string>
#include <type_traits>

namespace nbc {

std::string Error::message() const {
    return std::visit(
        [](const auto& e) -> std::string {
            using V = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<V, NoParameters>) {
                return "No parameters provided";
            } else if constexpr (std::is_same_v<V, NotEnoughValues>) {
                return "A parameter #" + std::to_string(e.parameter_id) +
                       " has not values associated with it: " + std::to_string(e.values) +
                       ", must be at least 2";
            } else if constexpr (std::is_same_v<V, HypothesisNotFound>) {
                return "Hypothesis #" + std::to_string(e.id) + " not found in a provided record ";
            } else if constexpr (std::is_same_v<V, ParameterNotFound>) {
                return "Parameter #" + std::to_string(e.id) + " not found in a provided record ";
            } else {
                // The static_assert makes the final branch take only InvalidValue, so a new
                // alternative added to the variant fails to compile here instead of silently
                // getting this message.
                static_assert(std::is_same_v<V, InvalidValue>);
                return "Record contains invalid value " + std::to_string(e.value) + " for parameter #" +
                       std::to_string(e.parameter_id);
            }
        },
        v_);
}

}  // namespace nbc
