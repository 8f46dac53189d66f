#include "nbc/classifier.hpp"

#include <optional>
#include <utility>

#include "zebx/pure/pool.hpp"

namespace nbc {
namespace {

// A record's value index of every parameter, read once per record: records
// are immutable, so this gives the same answers as asking the record at each
// use, while every hypothesis then reuses them instead of looking the
// parameters up again.
class ParameterValues {
public:
    ParameterValues(const Record& record, std::size_t parameters) : values_(parameters) {
        for (std::size_t p = 0; p < parameters; ++p) values_[p] = record.parameter_value(p);
    }
    std::optional<std::size_t> operator()(std::size_t p) const noexcept { return values_[p]; }

private:
    std::vector<std::optional<std::size_t>> values_;
};

template <class Lookup>
zeb::Result<void, Error> count_column(Array2<Frequencies>::Column column, const Lookup& value_of,
                                      bool outcome) {
    for (std::size_t p = 0; p < column.size(); ++p) {
        const std::optional<std::size_t> v = value_of(p);
        if (!v) return zeb::fail(Error::ParameterNotFound{p});
        Frequencies& cell = column[p];
        if (*v >= cell.size()) return zeb::fail(Error::InvalidValue{*v, p});
        cell[*v].add(outcome);
    }
    return {};
}

template <class Lookup>
zeb::Result<double, Error> predict_column(Array2<std::vector<CustomFloat>>::ConstColumn column,
                                          CustomFloat prior, const Lookup& value_of) {
    if (prior.is_infinity()) return 0.0;
    const double x = *prior.as_value();
    if (x == 0.0) return 1.0;
    double odds = x;
    for (std::size_t p = 0; p < column.size(); ++p) {
        const std::optional<std::size_t> v = value_of(p);
        if (!v) return zeb::fail(Error::ParameterNotFound{p});
        const std::vector<CustomFloat>& cell = column[p];
        if (*v >= cell.size()) return zeb::fail(Error::InvalidValue{*v, p});
        const CustomFloat r = cell[*v];
        if (r.is_infinity()) return 0.0;
        const double rv = *r.as_value();
        if (rv == 0.0) return 1.0;
        odds = odds * (rv / x);
    }
    return 1.0 / (1.0 + odds);
}

}  // namespace

template <class State>
Classifier<State>::Classifier(Table frequencies, std::vector<Entry> hypothesis_frequencies)
    : frequencies_(std::move(frequencies)), hypothesis_frequencies_(std::move(hypothesis_frequencies)) {
    if (frequencies_.cols() != hypothesis_frequencies_.size())
        zeb::panic("Frequencies table and hypothesis frequencies differ in the number of hypotheses");
}

template <class State>
zeb::Result<Classifier<State>, Error> Classifier<State>::create_with_counts(
    std::span<const std::size_t> values_counts, std::size_t hypotheses)
    requires std::same_as<State, Training>
{
    if (values_counts.empty()) return zeb::fail(Error::NoParameters{});
    for (std::size_t p = 0; p < values_counts.size(); ++p)
        if (values_counts[p] < 2) return zeb::fail(Error::NotEnoughValues{p, values_counts[p]});
    Table table(values_counts.size(), hypotheses, Frequencies());
    for (std::size_t p = 0; p < values_counts.size(); ++p)
        for (std::size_t h = 0; h < hypotheses; ++h) table(p, h) = Frequencies(values_counts[p]);
    return Classifier(std::move(table), std::vector<Frequency>(hypotheses));
}

template <class State>
zeb::Result<void, Error> Classifier<State>::process_measurement(const Record& record)
    requires std::same_as<State, Training>
{
    const ParameterValues values(record, parameters_count());
    for (std::size_t h = 0; h < hypotheses_count(); ++h) {
        const std::optional<bool> outcome = record.get_hypothesis(h);
        if (!outcome) return zeb::fail(Error::HypothesisNotFound{h});
        hypothesis_frequencies_[h].add(*outcome);
        ZEB_TRY(count_column(frequencies_.column(h), values, *outcome));
    }
    return {};
}

template <class State>
zeb::Result<void, Error> Classifier<State>::process_measurement_parallel(const Record& record)
    requires std::same_as<State, Training>
{
    const std::size_t hypotheses = hypotheses_count();
    const ParameterValues values(record, parameters_count());
    // The calling thread reads the outcomes and counts the hypotheses
    // themselves; the columns of the hypotheses it got to are counted on the
    // pool, each task writing only its own column and its own slot.
    std::vector<char> outcomes;
    outcomes.reserve(hypotheses);
    std::optional<Error> walk_error;
    for (std::size_t h = 0; h < hypotheses; ++h) {
        const std::optional<bool> outcome = record.get_hypothesis(h);
        if (!outcome) {
            walk_error.emplace(Error::HypothesisNotFound{h});
            break;
        }
        hypothesis_frequencies_[h].add(*outcome);
        outcomes.push_back(*outcome ? 1 : 0);
    }
    std::vector<std::optional<Error>> slots(outcomes.size());
    zeb::pool::parallel_for(outcomes.size(), [&](std::size_t h) {
        auto r = count_column(frequencies_.column(h), values, outcomes[h] != 0);
        if (!r) slots[h].emplace(std::move(r).error());
    });
    if (walk_error) return zeb::fail(std::move(*walk_error));
    for (auto& slot : slots)
        if (slot) return zeb::fail(std::move(*slot));
    return {};
}

template <class State>
Classifier<Trained> Classifier<State>::build() &&
    requires std::same_as<State, Training>
{
    auto table = frequencies_.map([](const Frequencies& cell) {
        std::vector<CustomFloat> odds;
        odds.reserve(cell.size());
        for (const Frequency& f : cell.data()) odds.push_back(CustomFloat::from_frequency(f));
        return odds;
    });
    std::vector<CustomFloat> priors;
    priors.reserve(hypothesis_frequencies_.size());
    for (const Frequency& f : hypothesis_frequencies_) priors.push_back(CustomFloat::from_frequency(f));
    return Classifier<Trained>(std::move(table), std::move(priors));
}

template <class State>
zeb::Result<std::vector<double>, Error> Classifier<State>::predict(const Record& record) const
    requires std::same_as<State, Trained>
{
    const ParameterValues values(record, parameters_count());
    std::vector<double> out;
    out.reserve(hypotheses_count());
    for (std::size_t h = 0; h < hypotheses_count(); ++h)
        out.push_back(ZEB_TRY(predict_column(frequencies_.column(h), hypothesis_frequencies_[h], values)));
    return out;
}

template <class State>
zeb::Result<std::vector<double>, Error> Classifier<State>::predict_parallel(const Record& record) const
    requires std::same_as<State, Trained>
{
    const std::size_t hypotheses = hypotheses_count();
    const ParameterValues values(record, parameters_count());
    std::vector<double> out(hypotheses, 0.0);
    std::vector<std::optional<Error>> errors(hypotheses);
    zeb::pool::parallel_for(hypotheses, [&](std::size_t h) {
        auto r = predict_column(frequencies_.column(h), hypothesis_frequencies_[h], values);
        if (r)
            out[h] = *r;
        else
            errors[h].emplace(std::move(r).error());
    });
    for (auto& e : errors)
        if (e) return zeb::fail(std::move(*e));
    return out;
}

template class Classifier<Training>;
template class Classifier<Trained>;

zeb::Result<void, Error> process_hypothesis(Array2<Frequencies>::Column column, const Record& record,
                                            bool outcome) {
    return count_column(column, [&](std::size_t p) { return record.parameter_value(p); }, outcome);
}

zeb::Result<double, Error> predict_single_hypothesis(Array2<std::vector<CustomFloat>>::ConstColumn column,
                                                     CustomFloat prior, const Record& record) {
    return predict_column(column, prior, [&](std::size_t p) { return record.parameter_value(p); });
}

}  // namespace nbc
