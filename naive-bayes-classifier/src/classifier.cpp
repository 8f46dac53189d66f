#include "nbc/classifier.hpp"

#include <algorithm>
#include <memory>
#include <new>
#include <optional>
#include <utility>

#include "nbc/scratch.hpp"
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
    Scratch<std::optional<std::size_t>> values_;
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

// The first parameter, in order, whose value a table with equal cell lengths
// per row refuses in every column, with the error it gives.
template <class Cell>
std::optional<Error> first_refused_parameter(const Array2<Cell>& table, const ParameterValues& values,
                                             std::size_t& position) {
    for (std::size_t p = 0; p < table.rows(); ++p) {
        const std::optional<std::size_t> v = values(p);
        position = p;
        if (!v) return Error(Error::ParameterNotFound{p});
        if (table.cols() > 0 && *v >= table(p, 0).size()) return Error(Error::InvalidValue{*v, p});
    }
    position = table.rows();
    return std::nullopt;
}

// Counts the first `rows` parameters of the columns [begin, end), row by
// row. The values of those parameters must be valid.
void count_rows(Array2<Frequencies>& table, const ParameterValues& values, std::size_t rows,
                const Scratch<char>& outcomes, std::size_t begin, std::size_t end) {
    if (begin == end) return;
    for (std::size_t p = 0; p < rows; ++p) {
        const std::size_t v = *values(p);
        Frequencies* row = &table(p, 0);
        for (std::size_t h = begin; h < end; ++h) row[h][v].add(outcomes[h] != 0);
    }
}

// Probabilities of the hypotheses [begin, end) into out[begin, end), with the
// computation of predict_column (the same operations in the same order for
// every hypothesis) but walking a table with equal cell lengths per row row
// by row. A parameter that is absent or out of range fails every hypothesis
// still running when it is reached, with the same error; the first failing
// hypothesis in order is then the first one still running, and its error is
// returned.
std::optional<Error> predict_rows(const Array2<std::vector<CustomFloat>>& table,
                                  const std::vector<CustomFloat>& priors, const ParameterValues& values,
                                  std::size_t begin, std::size_t end, double* out) {
    const std::size_t n = end - begin;
    Scratch<double> odds(n);
    Scratch<double> prior(n);
    Scratch<char> running(n);
    std::size_t live = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const CustomFloat x = priors[begin + i];
        if (x.is_infinity()) {
            out[begin + i] = 0.0;
        } else if (*x.as_value() == 0.0) {
            out[begin + i] = 1.0;
        } else {
            prior[i] = odds[i] = *x.as_value();
            running[i] = 1;
            ++live;
        }
    }
    for (std::size_t p = 0; p < table.rows() && live > 0; ++p) {
        const std::optional<std::size_t> v = values(p);
        if (!v) return Error(Error::ParameterNotFound{p});
        if (*v >= table(p, 0).size()) return Error(Error::InvalidValue{*v, p});
        const std::vector<CustomFloat>* row = &table(p, begin);
        for (std::size_t i = 0; i < n; ++i) {
            if (!running[i]) continue;
            const CustomFloat r = row[i][*v];
            if (r.is_infinity()) {
                out[begin + i] = 0.0;
            } else if (*r.as_value() == 0.0) {
                out[begin + i] = 1.0;
            } else {
                odds[i] = odds[i] * (*r.as_value() / prior[i]);
                continue;
            }
            running[i] = 0;
            --live;
        }
    }
    for (std::size_t i = 0; i < n; ++i)
        if (running[i]) out[begin + i] = 1.0 / (1.0 + odds[i]);
    return std::nullopt;
}

// Splits [0, n) into one run of consecutive indexes per pool thread and calls
// run(begin, end) for each, on the pool when `parallel`, else in order on
// the calling thread.
template <class F>
void for_each_run(std::size_t n, bool parallel, const F& run) {
    if (!parallel || n < 2) {
        run(0, n);
        return;
    }
    const std::size_t runs = std::min(n, std::max<std::size_t>(1, zeb::pool::concurrency()));
    zeb::pool::parallel_for(runs, [&](std::size_t r) { run(n * r / runs, n * (r + 1) / runs); });
}

}  // namespace

template <class State>
Classifier<State>::Classifier(Table frequencies, std::vector<Entry> hypothesis_frequencies)
    : frequencies_(std::move(frequencies)), hypothesis_frequencies_(std::move(hypothesis_frequencies)) {
    if (frequencies_.cols() != hypothesis_frequencies_.size())
        zeb::panic("Frequencies table and hypothesis frequencies differ in the number of hypotheses");
    uniform_rows_ = compute_uniform_rows();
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
    // Cells are allocated column by column, so that the counters of one
    // hypothesis lie together and those of different hypotheses, which the
    // parallel counting updates from different threads, do not share cache
    // lines (but at the ends of columns).
    for (std::size_t h = 0; h < hypotheses; ++h)
        for (std::size_t p = 0; p < values_counts.size(); ++p) table(p, h) = Frequencies(values_counts[p]);
    return Classifier(std::move(table), std::vector<Frequency>(hypotheses));
}

template <class State>
zeb::Result<void, Error> Classifier<State>::process_measurement(const Record& record)
    requires std::same_as<State, Training>
{
    const std::size_t parameters = parameters_count();
    const std::size_t hypotheses = hypotheses_count();
    const ParameterValues values(record, parameters);
    if (!uniform_rows()) {
        // Hypothesis by hypothesis, column by column.
        for (std::size_t h = 0; h < hypotheses; ++h) {
            const std::optional<bool> outcome = record.get_hypothesis(h);
            if (!outcome) return zeb::fail(Error::HypothesisNotFound{h});
            hypothesis_frequencies_[h].add(*outcome);
            ZEB_TRY(count_column(frequencies_.column(h), values, *outcome));
        }
        return {};
    }
    // Every cell of a row has the row parameter's number of values, so a
    // parameter that fails one column fails them all, and the first column
    // decides. The outcome is the same as counting hypothesis by hypothesis
    // (down to the counts left behind by a failure), but the table is
    // walked row by row.
    Scratch<char> outcomes(hypotheses);
    std::size_t walked = 0;
    for (; walked < hypotheses; ++walked) {
        const std::optional<bool> outcome = record.get_hypothesis(walked);
        if (!outcome) break;
        outcomes[walked] = *outcome ? 1 : 0;
    }
    if (walked == 0) return hypotheses == 0 ? zeb::Result<void, Error>() : zeb::fail(Error::HypothesisNotFound{0});
    std::size_t refused_at = 0;
    if (std::optional<Error> e = first_refused_parameter(frequencies_, values, refused_at)) {
        // Hypothesis by hypothesis, the first one would count its parameters
        // up to this one and fail there.
        hypothesis_frequencies_[0].add(outcomes[0] != 0);
        count_rows(frequencies_, values, refused_at, outcomes, 0, 1);
        return zeb::fail(std::move(*e));
    }
    for (std::size_t h = 0; h < walked; ++h) hypothesis_frequencies_[h].add(outcomes[h] != 0);
    count_rows(frequencies_, values, parameters, outcomes, 0, walked);
    if (walked < hypotheses) return zeb::fail(Error::HypothesisNotFound{walked});
    return {};
}

template <class State>
bool Classifier<State>::uniform_rows() const noexcept {
    return uniform_rows_;
}

template <class State>
bool Classifier<State>::compute_uniform_rows() const noexcept {
    for (std::size_t p = 0; p < frequencies_.rows(); ++p)
        for (std::size_t h = 1; h < frequencies_.cols(); ++h)
            if (frequencies_(p, h).size() != frequencies_(p, 0).size()) return false;
    return true;
}

template <class State>
zeb::Result<void, Error> Classifier<State>::process_measurement_parallel(const Record& record)
    requires std::same_as<State, Training>
{
    const std::size_t parameters = parameters_count();
    const std::size_t hypotheses = hypotheses_count();
    const ParameterValues values(record, parameters);
    // The calling thread walks the hypotheses in order, reading the outcomes
    // and counting the hypotheses themselves; it stops at the first one
    // without an outcome. Only it touches hypothesis_frequencies.
    Scratch<char> outcomes(hypotheses);
    std::optional<Error> walk_error;
    std::size_t walked = 0;
    for (; walked < hypotheses; ++walked) {
        const std::optional<bool> outcome = record.get_hypothesis(walked);
        if (!outcome) {
            walk_error.emplace(Error::HypothesisNotFound{walked});
            break;
        }
        hypothesis_frequencies_[walked].add(*outcome);
        outcomes[walked] = *outcome ? 1 : 0;
    }
    // The columns of the hypotheses walked are counted in runs of
    // consecutive hypotheses, one run per pool thread; a run writes only its
    // own columns and its own slots. With too little work per record to pay
    // for a round trip through the pool, the calling thread counts them
    // itself (same result).
    const bool parallel = parameters * hypotheses >= kParallelMinCells;
    if (uniform_rows()) {
        // A parameter refused by one column is refused by all: every column
        // counts the parameters before it and fails there with the same
        // error, so the first column's error is the first one.
        std::size_t rows = 0;
        std::optional<Error> refused = first_refused_parameter(frequencies_, values, rows);
        for_each_run(walked, parallel, [&](std::size_t begin, std::size_t end) {
            count_rows(frequencies_, values, rows, outcomes, begin, end);
        });
        if (walk_error) return zeb::fail(std::move(*walk_error));
        if (refused && walked > 0) return zeb::fail(std::move(*refused));
        return {};
    }
    Scratch<std::optional<Error>, 16> slots(walked);
    for_each_run(walked, parallel, [&](std::size_t begin, std::size_t end) {
        for (std::size_t h = begin; h < end; ++h) {
            auto r = count_column(frequencies_.column(h), values, outcomes[h] != 0);
            if (!r) slots[h].emplace(std::move(r).error());
        }
    });
    if (walk_error) return zeb::fail(std::move(*walk_error));
    for (std::size_t h = 0; h < walked; ++h)
        if (slots[h]) return zeb::fail(std::move(*slots[h]));
    return {};
}

template <class State>
void Classifier<State>::merge(const Classifier& other)
    requires std::same_as<State, Training>
{
    zeb::zeb_assert(other.frequencies_.rows() == frequencies_.rows() &&
                        other.frequencies_.cols() == frequencies_.cols() &&
                        other.hypothesis_frequencies_.size() == hypothesis_frequencies_.size(),
                    "merged classifiers differ in shape");
    for (std::size_t h = 0; h < hypothesis_frequencies_.size(); ++h)
        hypothesis_frequencies_[h].merge(other.hypothesis_frequencies_[h]);
    for (std::size_t p = 0; p < frequencies_.rows(); ++p) {
        for (std::size_t h = 0; h < frequencies_.cols(); ++h) {
            Frequencies& mine = frequencies_(p, h);
            const Frequencies& theirs = other.frequencies_(p, h);
            zeb::zeb_assert(mine.size() == theirs.size(), "merged classifiers differ in shape");
            for (std::size_t v = 0; v < mine.size(); ++v) mine[v].merge(theirs[v]);
        }
    }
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
    const std::size_t parameters = parameters_count();
    const std::size_t hypotheses = hypotheses_count();
    const ParameterValues values(record, parameters);
    std::vector<double> out(hypotheses, 0.0);
    if (!uniform_rows()) {
        for (std::size_t h = 0; h < hypotheses; ++h)
            out[h] = ZEB_TRY(predict_column(frequencies_.column(h), hypothesis_frequencies_[h], values));
        return out;
    }
    std::optional<Error> e = predict_rows(frequencies_, hypothesis_frequencies_, values, 0, hypotheses, out.data());
    if (e) return zeb::fail(std::move(*e));
    return out;
}

template <class State>
zeb::Result<std::vector<double>, Error> Classifier<State>::predict_parallel(const Record& record) const
    requires std::same_as<State, Trained>
{
    const std::size_t parameters = parameters_count();
    const std::size_t hypotheses = hypotheses_count();
    // Too little work per record to pay for a round trip through the pool:
    // the sequential form gives the same result.
    if (parameters * hypotheses < kParallelMinCells) return predict(record);

    const ParameterValues values(record, parameters);
    std::vector<double> out(hypotheses, 0.0);
    // Runs of consecutive hypotheses, one per pool thread; each writes only
    // its own results and its own slot, the first error of its run. The
    // runs' slots in order then give the first error over all hypotheses.
    const std::size_t runs = std::min(hypotheses, std::max<std::size_t>(1, zeb::pool::concurrency()));
    Scratch<std::optional<Error>, 16> errors(runs);
    zeb::pool::parallel_for(runs, [&](std::size_t r) {
        const std::size_t begin = hypotheses * r / runs, end = hypotheses * (r + 1) / runs;
        if (uniform_rows()) {
            errors[r] = predict_rows(frequencies_, hypothesis_frequencies_, values, begin, end, out.data());
            return;
        }
        for (std::size_t h = begin; h < end; ++h) {
            auto p = predict_column(frequencies_.column(h), hypothesis_frequencies_[h], values);
            if (!p) {
                errors[r].emplace(std::move(p).error());
                return;
            }
            out[h] = *p;
        }
    });
    for (std::size_t r = 0; r < runs; ++r)
        if (errors[r]) return zeb::fail(std::move(*errors[r]));
    return out;
}

// The members are instantiated one by one for the state they serve: a whole
// class instantiation would, with clang 14, also instantiate the members
// whose constraints rule that state out.
template Classifier<Training>::Classifier(Table, std::vector<Entry>);
template zeb::Result<Classifier<Training>, Error> Classifier<Training>::create_with_counts(std::span<const std::size_t>,
                                                                                           std::size_t);
template zeb::Result<void, Error> Classifier<Training>::process_measurement(const Record&);
template zeb::Result<void, Error> Classifier<Training>::process_measurement_parallel(const Record&);
template void Classifier<Training>::merge(const Classifier&);
template Classifier<Trained> Classifier<Training>::build() &&;
template bool Classifier<Training>::uniform_rows() const noexcept;
template bool Classifier<Training>::compute_uniform_rows() const noexcept;
template Classifier<Trained>::Classifier(Table, std::vector<Entry>);
template zeb::Result<std::vector<double>, Error> Classifier<Trained>::predict(const Record&) const;
template zeb::Result<std::vector<double>, Error> Classifier<Trained>::predict_parallel(const Record&) const;
template bool Classifier<Trained>::uniform_rows() const noexcept;
template bool Classifier<Trained>::compute_uniform_rows() const noexcept;

zeb::Result<void, Error> process_hypothesis(Array2<Frequencies>::Column column, const Record& record,
                                            bool outcome) {
    return count_column(column, [&](std::size_t p) { return record.parameter_value(p); }, outcome);
}

zeb::Result<double, Error> predict_single_hypothesis(Array2<std::vector<CustomFloat>>::ConstColumn column,
                                                     CustomFloat prior, const Record& record) {
    return predict_column(column, prior, [&](std::size_t p) { return record.parameter_value(p); });
}

}  // namespace nbc
