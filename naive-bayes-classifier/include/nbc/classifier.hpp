// The naive Bayes classifier: every hypothesis is learned and predicted on
// its own. While training it counts, per hypothesis, how often the hypothesis
// was true overall and for each value of each parameter; `build` turns the
// counts into odds against the hypothesis; prediction multiplies the odds of
// a record's values into posterior odds.
//
// Typestate: Classifier<Training> takes records, `build` consumes it and
// gives the immutable Classifier<Trained>, which may be shared by any number
// of concurrent predictions.
#pragma once

#include <concepts>
#include <cstddef>
#include <span>
#include <vector>

#include "nbc/array2.hpp"
#include "nbc/error.hpp"
#include "nbc/frequency.hpp"
#include "nupra/record.hpp"
#include "zebx/pure/result.hpp"

namespace nupra {
struct Parameter;
}

namespace nbc {

// The sample read through a model description (nupra/record.hpp).
using nupra::Record;

// States of the classifier; each decides the element type of the tables.
struct Training {
    using Entry = Frequency;
    using Cell = Frequencies;
};
struct Trained {
    using Entry = CustomFloat;
    using Cell = std::vector<CustomFloat>;
};

// The parallel forms hand a record to the pool only when its table has at
// least this many cells (parameters x hypotheses); below it a round trip
// through the pool costs more than the work, and the record is handled on
// the calling thread, with the same result.
inline constexpr std::size_t kParallelMinCells = 8192;

template <class State>
class Classifier {
public:
    using Entry = typename State::Entry;
    using Cell = typename State::Cell;
    // One row per parameter, one column per hypothesis; each cell has one
    // entry per value of the row's parameter.
    using Table = Array2<Cell>;

    // Rebuilds a classifier from its parts (as read back from storage). The
    // table must have one column per hypothesis frequency (an internal fault
    // otherwise); cell lengths are not checked here: a mismatch with a record
    // shows as `InvalidValue` when the record is used.
    Classifier(Table frequencies, std::vector<Entry> hypothesis_frequencies);

    // A classifier in the Training state for the given parameters of a model
    // description and number of hypotheses: fails with `NoParameters` on an
    // empty list and with `NotEnoughValues` for the first parameter with
    // fewer than 2 values.
    static zeb::Result<Classifier, Error> create(std::span<const nupra::Parameter> parameters,
                                                 std::size_t hypotheses)
        requires std::same_as<State, Training>;
    // The same from each parameter's number of values.
    static zeb::Result<Classifier, Error> create_with_counts(std::span<const std::size_t> values_counts,
                                                             std::size_t hypotheses)
        requires std::same_as<State, Training>;

    const Table& frequencies() const noexcept { return frequencies_; }
    const std::vector<Entry>& hypothesis_frequencies() const noexcept { return hypothesis_frequencies_; }
    std::size_t parameters_count() const noexcept { return frequencies_.rows(); }
    std::size_t hypotheses_count() const noexcept { return hypothesis_frequencies_.size(); }

    // Counts one record into every hypothesis. On failure the counts already
    // made for this record stay; the caller discards the classifier.
    zeb::Result<void, Error> process_measurement(const Record& record)
        requires std::same_as<State, Training>;
    // Same effect as process_measurement, the per-hypothesis columns counted
    // on the data-parallel pool (see kParallelMinCells). When a hypothesis
    // lacks its outcome, that error wins over the columns' errors.
    zeb::Result<void, Error> process_measurement_parallel(const Record& record)
        requires std::same_as<State, Training>;

    // Adds the counts of another classifier of the same shape (same
    // parameters and value counts, same hypotheses; an internal fault
    // otherwise), as if its records had been counted here: counting records
    // in parts and merging the parts gives the counts of counting them all.
    void merge(const Classifier& other)
        requires std::same_as<State, Training>;

    // Turns every count into the odds against its hypothesis.
    Classifier<Trained> build() &&
        requires std::same_as<State, Training>;

    // Probability of every hypothesis for the record, in hypothesis order,
    // or the first hypothesis's error.
    zeb::Result<std::vector<double>, Error> predict(const Record& record) const
        requires std::same_as<State, Trained>;
    // The same, one pool task per hypothesis (see kParallelMinCells).
    zeb::Result<std::vector<double>, Error> predict_parallel(const Record& record) const
        requires std::same_as<State, Trained>;

    friend bool operator==(const Classifier& a, const Classifier& b) {
        return a.frequencies_ == b.frequencies_ && a.hypothesis_frequencies_ == b.hypothesis_frequencies_;
    }

private:
    // Whether every cell of a row has the same length (always so when built
    // by `create`); lets counting walk the table row by row.
    bool uniform_rows() const noexcept;
    bool compute_uniform_rows() const noexcept;

    Table frequencies_;
    std::vector<Entry> hypothesis_frequencies_;
    bool uniform_rows_ = true;
};

using TrainingClassifier = Classifier<Training>;
using TrainedClassifier = Classifier<Trained>;

// Building blocks, each usable alone.

// Counts one record with the given hypothesis outcome into one hypothesis
// column (one cell per parameter).
zeb::Result<void, Error> process_hypothesis(Array2<Frequencies>::Column column, const Record& record,
                                            bool outcome);

// Probability that one hypothesis is true for the record, from its column of
// odds (one vector per parameter) and its prior odds.
zeb::Result<double, Error> predict_single_hypothesis(Array2<std::vector<CustomFloat>>::ConstColumn column,
                                                     CustomFloat prior, const Record& record);

}  // namespace nbc
