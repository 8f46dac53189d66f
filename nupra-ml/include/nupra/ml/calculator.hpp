// The probability calculator: the first pass of the mutual-information
// learning. It counts how often each parameter takes each value, how often
// each hypothesis is true, and per hypothesis how often it is true for each
// value of each parameter; `build` turns the counts into probabilities, from
// which the matrix of mutual information (in bits) between every parameter
// and every hypothesis is computed.
#pragma once

#include <concepts>
#include <cstddef>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "nbc/array2.hpp"
#include "nupra/record.hpp"
#include "nupra/ml/probability.hpp"
#include "zebx/pure/error.hpp"
#include "zebx/pure/result.hpp"

namespace nupra {
struct Parameter;
}

namespace nupra::ml {

// Failures of the calculator's construction.
class InitializationError final : public zeb::Error {
public:
    struct NoParameters {
        friend bool operator==(const NoParameters&, const NoParameters&) = default;
    };
    struct NotEnoughValues {
        std::size_t parameter_id;
        std::size_t values;
        friend bool operator==(const NotEnoughValues&, const NotEnoughValues&) = default;
    };
    using Variant = std::variant<NoParameters, NotEnoughValues>;

    // From any of the variants (or a Variant).
    template <class V>
        requires std::is_constructible_v<Variant, V&&>
    InitializationError(V&& v) : v_(std::forward<V>(v)) {}
    const Variant& variant() const noexcept { return v_; }
    template <class V>
    const V* get_if() const noexcept {
        return std::get_if<V>(&v_);
    }
    std::string message() const override;
    friend bool operator==(const InitializationError& a, const InitializationError& b) { return a.v_ == b.v_; }

private:
    Variant v_;
};

// Failures of counting one sample.
class ProcessingError final : public zeb::Error {
public:
    struct HypothesisNotFound {
        std::size_t hypothesis_id;
        friend bool operator==(const HypothesisNotFound&, const HypothesisNotFound&) = default;
    };
    struct ParameterNotFound {
        std::size_t parameter_id;
        friend bool operator==(const ParameterNotFound&, const ParameterNotFound&) = default;
    };
    struct InvalidValue {
        std::size_t parameter_id;
        std::size_t value;
        friend bool operator==(const InvalidValue&, const InvalidValue&) = default;
    };
    using Variant = std::variant<HypothesisNotFound, ParameterNotFound, InvalidValue>;

    // From any of the variants (or a Variant).
    template <class V>
        requires std::is_constructible_v<Variant, V&&>
    ProcessingError(V&& v) : v_(std::forward<V>(v)) {}
    const Variant& variant() const noexcept { return v_; }
    template <class V>
    const V* get_if() const noexcept {
        return std::get_if<V>(&v_);
    }
    std::string message() const override;
    friend bool operator==(const ProcessingError& a, const ProcessingError& b) { return a.v_ == b.v_; }

private:
    Variant v_;
};

// One value's share among all samples: `positive` = samples with the value,
// `total` = all samples; P(parameter = value) once trained.
template <class S>
struct ParameterMarginal {
    typename S::Entry value{};
    friend bool operator==(const ParameterMarginal&, const ParameterMarginal&) = default;
};

// One value's joint count with a hypothesis: `positive` = samples with the
// value and the hypothesis true, `total` = samples with the value;
// P(hypothesis | parameter = value) once trained. (Not the model
// description's nupra::Parameter.)
template <class S>
struct Parameter {
    typename S::Entry value{};
    friend bool operator==(const Parameter&, const Parameter&) = default;
};

template <>
struct ParameterMarginal<Trained> {
    FloatProbability value = FloatProbability::unobserved();
    friend bool operator==(const ParameterMarginal&, const ParameterMarginal&) = default;
};
template <>
struct Parameter<Trained> {
    FloatProbability value = FloatProbability::unobserved();
    friend bool operator==(const Parameter&, const Parameter&) = default;
};

template <class S>
class ProbabilitiesCalculator {
public:
    using Entry = typename S::Entry;
    // One vector per parameter, one entry per value.
    using Marginals = std::vector<std::vector<ParameterMarginal<S>>>;
    // Parameters x hypotheses; cell (p, h) has one entry per value of p.
    using Joint = nbc::Array2<std::vector<Parameter<S>>>;

    // Rebuilds a calculator from its parts. The joint table must have one row
    // per marginal vector and one column per hypothesis entry (an internal
    // fault otherwise).
    ProbabilitiesCalculator(Marginals marginals, std::vector<Entry> hypotheses, Joint joint);

    // A calculator in the Learning state for the given parameters of a model
    // description and number of hypotheses (0 is accepted): fails with
    // `NoParameters` on an empty list and with `NotEnoughValues` for the
    // first parameter with fewer than 2 values.
    static zeb::Result<ProbabilitiesCalculator, InitializationError> create(
        std::span<const nupra::Parameter> parameters, std::size_t hypotheses)
        requires std::same_as<S, Learning>;
    // The same from each parameter's number of values.
    static zeb::Result<ProbabilitiesCalculator, InitializationError> create_with_counts(
        std::span<const std::size_t> values_counts, std::size_t hypotheses)
        requires std::same_as<S, Learning>;

    const Marginals& marginals() const noexcept { return marginals_; }
    const std::vector<Entry>& hypotheses() const noexcept { return hypotheses_; }
    const Joint& joint() const noexcept { return joint_; }
    std::size_t parameters_count() const noexcept { return marginals_.size(); }
    std::size_t hypotheses_count() const noexcept { return hypotheses_.size(); }

    // Counts one sample. On failure the counts made so far stay; the caller
    // abandons learning.
    zeb::Result<void, ProcessingError> process_measurement(const nupra::Record& record)
        requires std::same_as<S, Learning>;

    // Turns every count into its probability.
    ProbabilitiesCalculator<Trained> build() &&
        requires std::same_as<S, Learning>;

    // Parameters x hypotheses: entry (p, h) is the mutual information, in
    // bits, between parameter p and hypothesis h.
    nbc::Array2<double> mutual_information_matrix() const
        requires std::same_as<S, Trained>;

    friend bool operator==(const ProbabilitiesCalculator&, const ProbabilitiesCalculator&) = default;

private:
    Marginals marginals_;
    std::vector<Entry> hypotheses_;
    Joint joint_;
};

using LearningCalculator = ProbabilitiesCalculator<Learning>;
using TrainedCalculator = ProbabilitiesCalculator<Trained>;

}  // namespace nupra::ml
