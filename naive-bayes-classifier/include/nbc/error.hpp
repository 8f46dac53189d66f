// Failures of the naive Bayes classifier.
#pragma once

#include <cstddef>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "zebx/pure/error.hpp"

namespace nbc {

// Holds exactly one of five failure kinds in a std::variant; equality compares the held kind and
// its fields, so errors of different kinds never compare equal.
class Error final : public zeb::Error {
public:
    struct NoParameters {
        friend bool operator==(const NoParameters&, const NoParameters&) = default;
    };
    // Reported by create_with_counts for the first parameter with fewer than 2 values;
    // parameter_id is its position in the list, e.g. counts {3, 1} give {1, 1}.
    struct NotEnoughValues {
        std::size_t parameter_id;
        std::size_t values;
        friend bool operator==(const NotEnoughValues&, const NotEnoughValues&) = default;
    };
    struct HypothesisNotFound {
        std::size_t id;
        friend bool operator==(const HypothesisNotFound&, const HypothesisNotFound&) = default;
    };
    struct ParameterNotFound {
        std::size_t id;
        friend bool operator==(const ParameterNotFound&, const ParameterNotFound&) = default;
    };
    // value is the index the record gave and parameter_id the parameter's position; raised when
    // the index is not below the length of that parameter's cell.
    struct InvalidValue {
        std::size_t value;
        std::size_t parameter_id;
        friend bool operator==(const InvalidValue&, const InvalidValue&) = default;
    };
    using Variant =
        std::variant<NoParameters, NotEnoughValues, HypothesisNotFound, ParameterNotFound, InvalidValue>;

    // From any of the variants (or a Variant).
    template <class V>
        requires std::is_constructible_v<Variant, V&&>
    Error(V&& v) : v_(std::forward<V>(v)) {}

    const Variant& variant() const noexcept { return v_; }
    template <class V>
    const V* get_if() const noexcept {
        // Null when another kind is held.
        return std::get_if<V>(&v_);
    }

    std::string message() const override;

    friend bool operator==(const Error& a, const Error& b) { return a.v_ == b.v_; }

private:
    Variant v_;
};

}  // namespace nbc
