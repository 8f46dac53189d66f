#include "nupra/ml/calculator.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <type_traits>
#include <utility>

#include "nbc/scratch.hpp"
#include "nupra/model.hpp"
#include "zebx/pure/panic.hpp"

namespace nupra::ml {

std::string InitializationError::message() const {
    if (std::holds_alternative<NoParameters>(v_)) return "There must be at least one parameter";
    const auto& e = std::get<NotEnoughValues>(v_);
    return "Parameter #" + std::to_string(e.parameter_id) + " have only " + std::to_string(e.values) +
           " value(s), but at least 2 are required";
}

std::string ProcessingError::message() const {
    return std::visit(
        [](const auto& e) -> std::string {
            using V = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<V, HypothesisNotFound>) {
                return "Hypothesis #" + std::to_string(e.hypothesis_id) + " not found";
            } else if constexpr (std::is_same_v<V, ParameterNotFound>) {
                return "Parameter #" + std::to_string(e.parameter_id) + " not found";
            } else {
                static_assert(std::is_same_v<V, InvalidValue>);
                return "Value " + std::to_string(e.value) + " is impossible for parameter #" +
                       std::to_string(e.parameter_id);
            }
        },
        v_);
}

namespace {

// -a * log2(a), where a product whose logarithm is not finite counts as 0.
double entropy_term(double a) {
    const double l = std::log2(a);
    return std::isfinite(l) ? -a * l : 0.0;
}

// Binary entropy in bits: -a log2 a - (1 - a) log2 (1 - a).
double binary_entropy(double a) { return entropy_term(a) + entropy_term(1.0 - a); }

}  // namespace

template <class S>
ProbabilitiesCalculator<S>::ProbabilitiesCalculator(Marginals marginals, std::vector<Entry> hypotheses,
                                                    Joint joint)
    : marginals_(std::move(marginals)), hypotheses_(std::move(hypotheses)), joint_(std::move(joint)) {
    if (joint_.rows() != marginals_.size() || joint_.cols() != hypotheses_.size())
        zeb::panic("Joint table shape differs from the marginals and hypotheses");
    for (std::size_t p = 0; p < joint_.rows(); ++p)
        for (std::size_t h = 0; h < joint_.cols(); ++h)
            if (joint_(p, h).size() != marginals_[p].size())
                zeb::panic("Joint table cell length differs from the parameter's number of values");
}

template <class S>
zeb::Result<ProbabilitiesCalculator<S>, InitializationError> ProbabilitiesCalculator<S>::create_with_counts(
    std::span<const std::size_t> values_counts, std::size_t hypotheses)
    requires std::same_as<S, Learning>
{
    if (values_counts.empty()) return zeb::fail(InitializationError::NoParameters{});
    Marginals marginals;
    marginals.reserve(values_counts.size());
    Joint joint(values_counts.size(), hypotheses, std::vector<Parameter<Learning>>());
    for (std::size_t p = 0; p < values_counts.size(); ++p) {
        const std::size_t n = values_counts[p];
        if (n < 2) return zeb::fail(InitializationError::NotEnoughValues{p, n});
        marginals.emplace_back(n);
        for (std::size_t h = 0; h < hypotheses; ++h) joint(p, h).resize(n);
    }
    return ProbabilitiesCalculator(std::move(marginals), std::vector<Frequency>(hypotheses), std::move(joint));
}

template <class S>
zeb::Result<ProbabilitiesCalculator<S>, InitializationError> ProbabilitiesCalculator<S>::create(
    std::span<const nupra::Parameter> parameters, std::size_t hypotheses)
    requires std::same_as<S, Learning>
{
    std::vector<std::size_t> counts;
    counts.reserve(parameters.size());
    for (const nupra::Parameter& p : parameters) counts.push_back(nupra::values_count(p.type_));
    return create_with_counts(counts, hypotheses);
}

template <class S>
zeb::Result<void, ProcessingError> ProbabilitiesCalculator<S>::process_measurement(const nupra::Record& record)
    requires std::same_as<S, Learning>
{
    const std::size_t parameters = parameters_count();
    // Every parameter's value index, read once: step 1 reads them all and
    // fails on the first absent one, and the record is immutable, so the
    // per-hypothesis pass can reuse them.
    nbc::Scratch<std::size_t> values(parameters);
    for (std::size_t p = 0; p < parameters; ++p) {
        const std::optional<std::size_t> v = record.parameter_value(p);
        if (!v) return zeb::fail(ProcessingError::ParameterNotFound{p});
        values[p] = *v;
        // Every entry of the parameter counts the sample; the one of its
        // value counts it as positive. A value beyond the domain thus only
        // raises the totals.
        for (std::size_t j = 0; j < marginals_[p].size(); ++j) marginals_[p][j].value.add(j == *v);
    }
    // The joint table, hypothesis by hypothesis: each hypothesis's outcome,
    // then its cell of every parameter, stopping at the first failure. Every
    // cell of a row has the parameter's number of values, so a value out of
    // range fails the first hypothesis already; otherwise every hypothesis up
    // to the first one without an outcome is counted. The counts are the
    // same as hypothesis by hypothesis, but the table is walked row by row.
    const std::size_t hypotheses = hypotheses_count();
    nbc::Scratch<char> outcomes(hypotheses);
    std::size_t walked = 0;
    for (; walked < hypotheses; ++walked) {
        const std::optional<bool> outcome = record.get_hypothesis(walked);
        if (!outcome) break;
        outcomes[walked] = *outcome ? 1 : 0;
    }
    if (walked == 0) {
        if (hypotheses == 0) return {};
        return zeb::fail(ProcessingError::HypothesisNotFound{0});
    }
    for (std::size_t p = 0; p < parameters; ++p) {
        if (values[p] < marginals_[p].size()) continue;
        hypotheses_[0].add(outcomes[0] != 0);
        for (std::size_t q = 0; q < p; ++q) joint_(q, 0)[values[q]].value.add(outcomes[0] != 0);
        return zeb::fail(ProcessingError::InvalidValue{p, values[p]});
    }
    for (std::size_t h = 0; h < walked; ++h) hypotheses_[h].add(outcomes[h] != 0);
    for (std::size_t p = 0; p < parameters; ++p) {
        std::vector<Parameter<Learning>>* row = &joint_(p, 0);
        for (std::size_t h = 0; h < walked; ++h) row[h][values[p]].value.add(outcomes[h] != 0);
    }
    if (walked < hypotheses) return zeb::fail(ProcessingError::HypothesisNotFound{walked});
    return {};
}

template <class S>
ProbabilitiesCalculator<Trained> ProbabilitiesCalculator<S>::build() &&
    requires std::same_as<S, Learning>
{
    typename ProbabilitiesCalculator<Trained>::Marginals marginals;
    marginals.reserve(marginals_.size());
    for (const auto& m : marginals_) {
        std::vector<ParameterMarginal<Trained>> out;
        out.reserve(m.size());
        for (const auto& e : m) out.push_back({FloatProbability::from_frequency(e.value)});
        marginals.push_back(std::move(out));
    }
    std::vector<FloatProbability> hypotheses;
    hypotheses.reserve(hypotheses_.size());
    for (const Frequency& f : hypotheses_) hypotheses.push_back(FloatProbability::from_frequency(f));
    auto joint = joint_.map([](const std::vector<Parameter<Learning>>& cell) {
        std::vector<Parameter<Trained>> out;
        out.reserve(cell.size());
        for (const auto& e : cell) out.push_back({FloatProbability::from_frequency(e.value)});
        return out;
    });
    return ProbabilitiesCalculator<Trained>(std::move(marginals), std::move(hypotheses), std::move(joint));
}

template <class S>
nbc::Array2<double> ProbabilitiesCalculator<S>::mutual_information_matrix() const
    requires std::same_as<S, Trained>
{
    const std::size_t parameters = parameters_count();
    nbc::Array2<double> mi(parameters, hypotheses_count(), 0.0);
    for (std::size_t h = 0; h < hypotheses_count(); ++h) {
        const double q = hypotheses_[h].value_or(0.5);
        const double e_h = binary_entropy(q);
        for (std::size_t p = 0; p < parameters; ++p) {
            const auto& cell = joint_(p, h);
            const auto& marginal = marginals_[p];
            const std::size_t n = std::min(cell.size(), marginal.size());
            double c = 0.0;
            for (std::size_t j = 0; j < n; ++j)
                c += marginal[j].value.value_or(0.5) * binary_entropy(cell[j].value.value_or(0.5));
            mi(p, h) = e_h - c;
        }
    }
    return mi;
}

// The members are instantiated one by one for the state they serve: a whole
// class instantiation would, with clang 14, also instantiate the members
// whose constraints rule that state out.
template ProbabilitiesCalculator<Learning>::ProbabilitiesCalculator(Marginals, std::vector<Entry>, Joint);
template zeb::Result<ProbabilitiesCalculator<Learning>, InitializationError>
ProbabilitiesCalculator<Learning>::create_with_counts(std::span<const std::size_t>, std::size_t);
template zeb::Result<ProbabilitiesCalculator<Learning>, InitializationError>
ProbabilitiesCalculator<Learning>::create(std::span<const nupra::Parameter>, std::size_t);
template zeb::Result<void, ProcessingError> ProbabilitiesCalculator<Learning>::process_measurement(const nupra::Record&);
template ProbabilitiesCalculator<Trained> ProbabilitiesCalculator<Learning>::build() &&;
template ProbabilitiesCalculator<Trained>::ProbabilitiesCalculator(Marginals, std::vector<Entry>, Joint);
template nbc::Array2<double> ProbabilitiesCalculator<Trained>::mutual_information_matrix() const;

}  // namespace nupra::ml
