// The dependency model of the "mi" and "mcmc" methods: for every hypothesis a
// short list of parameters it is taken to depend on and a table with the
// probability that the hypothesis is true for every combination of values of
// those parameters. Prediction looks the record's combination up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "nbc/array2.hpp"
#include "nupra/record.hpp"
#include "nupra/ml/data_table.hpp"
#include "nupra/ml/mixed_radix.hpp"
#include "nupra/ml/probability.hpp"
#include "zebx/pure/error.hpp"
#include "zebx/pure/result.hpp"

namespace nupra::ml {

template <class State>
class ProbabilitiesCalculator;

// Failures of one hypothesis's table lookup.
namespace hypothesis {

struct ParameterNotFound {
    std::size_t parameter_id;
    bool operator==(const ParameterNotFound&) const = default;
};
// The value indexes read do not make a combination of the table (they do not
// fit the radices, e.g. after the description changed).
struct InvalidDigits {
    std::vector<std::size_t> digits;
    bool operator==(const InvalidDigits&) const = default;
};

// The variant's fields are kept side by side rather than in a std::variant:
// g++ 12 reports the move of a variant holding a vector as possibly
// uninitialised in the sanitizer build, which -Werror turns into a failure.
class ProcessingError final : public zeb::Error {
public:
    enum class Kind { ParameterNotFound, InvalidDigits };

    ProcessingError(ParameterNotFound v) : kind_(Kind::ParameterNotFound), parameter_id_(v.parameter_id) {}
    ProcessingError(InvalidDigits v) : kind_(Kind::InvalidDigits), digits_(std::move(v.digits)) {}

    Kind kind() const noexcept { return kind_; }
    // The missing parameter (ParameterNotFound).
    std::size_t parameter_id() const noexcept { return parameter_id_; }
    // The value indexes read (InvalidDigits).
    const std::vector<std::size_t>& digits() const noexcept { return digits_; }

    // "Parameter #{parameter_id} not found" or "Impossible combination of
    // digits (values of the variables) encountered: [1, 0, 3]".
    std::string message() const override;

    bool operator==(const ProcessingError& o) const {
        return kind_ == o.kind_ && parameter_id_ == o.parameter_id_ && digits_ == o.digits_;
    }

private:
    Kind kind_;
    std::size_t parameter_id_ = 0;
    std::vector<std::size_t> digits_;
};

}  // namespace hypothesis

// Failures of a whole model's learning step.
namespace model {

struct HypothesisNotFound {
    std::size_t hypothesis_id;
    bool operator==(const HypothesisNotFound&) const = default;
};
struct HypothesisProcessing {
    std::size_t hypothesis_id;
    hypothesis::ProcessingError source;
    bool operator==(const HypothesisProcessing&) const = default;
};

class ProcessingError final : public zeb::Error {
public:
    enum class Kind { HypothesisNotFound, HypothesisProcessing };

    ProcessingError(HypothesisNotFound v)
        : kind_(Kind::HypothesisNotFound),
          hypothesis_id_(v.hypothesis_id),
          source_(hypothesis::ParameterNotFound{0}) {}
    ProcessingError(HypothesisProcessing v)
        : kind_(Kind::HypothesisProcessing), hypothesis_id_(v.hypothesis_id), source_(std::move(v.source)) {}

    Kind kind() const noexcept { return kind_; }
    std::size_t hypothesis_id() const noexcept { return hypothesis_id_; }
    // The hypothesis's own error (HypothesisProcessing), else null.
    const hypothesis::ProcessingError* source() const noexcept {
        return kind_ == Kind::HypothesisProcessing ? &source_ : nullptr;
    }

    // "Hypothesis #{hypothesis_id} not found" or "Hypothesis
    // #{hypothesis_id} processing error" (the latter caused by its source).
    std::string message() const override;
    const zeb::Error* cause() const noexcept override { return source(); }

    bool operator==(const ProcessingError& o) const {
        return kind_ == o.kind_ && hypothesis_id_ == o.hypothesis_id_ &&
               (kind_ == Kind::HypothesisNotFound || source_ == o.source_);
    }

private:
    Kind kind_;
    std::size_t hypothesis_id_;
    hypothesis::ProcessingError source_;
};

}  // namespace model

// A record seen through a per-record memo of its parameter value indexes:
// the hypotheses of a model mostly share their dependencies, and every read
// through the record interface finds and converts a JSON member, so each
// parameter is read from the wrapped record at most once per `bind`.
// Records never change while they are processed, so the memo is invisible
// to the results. Not thread-safe: one per thread or learner.
class MemoRecord final : public nupra::Record {
public:
    // Starts serving `record`, whose parameters 0 .. parameters - 1 are
    // memoised (others are passed through).
    void bind(const nupra::Record& record, std::size_t parameters);

    std::optional<bool> get_hypothesis(std::size_t id) const override;
    std::optional<std::size_t> parameter_value(std::size_t id) const override;

private:
    const nupra::Record* record_ = nullptr;
    // Entry i is read for the current record when read_[i] == epoch_, so
    // that `bind` costs nothing per parameter of wide models.
    std::uint32_t epoch_ = 0;
    mutable std::vector<std::uint32_t> read_;
    mutable std::vector<std::uint8_t> present_;
    mutable std::vector<std::size_t> values_;
};

// The table of one hypothesis: Frequency entries while learning,
// FloatProbability entries once trained.
template <class State>
struct HypothesisModel {
    DataTable<typename State::Entry> data_table;
    bool operator==(const HypothesisModel&) const = default;
};

// One hypothesis: its table and the parameter positions it depends on, in
// dependency order (the first dependency is the most significant digit of
// the table index). The table holds one entry per combination of the
// dependencies' values; a table read back from storage is not checked
// against that, a mismatch shows up as InvalidDigits when it is used.
template <class State>
struct HypothesisInfo {
    HypothesisModel<State> model;
    std::vector<std::size_t> dependencies;

    HypothesisInfo() = default;
    HypothesisInfo(HypothesisModel<State> m, std::vector<std::size_t> deps)
        : model(std::move(m)), dependencies(std::move(deps)) {}

    // A learning info with one zero counter per combination of `deps`.
    static HypothesisInfo with_dependencies(std::vector<std::size_t> deps,
                                            const VariablesData& variables_data)
        requires std::is_same_v<State, Learning>;

    // Counts one sample with the given outcome into the entry of the record's
    // combination. `scratch` is reused for the value indexes read.
    zeb::Result<void, hypothesis::ProcessingError> add_measurement(
        const VariablesData& variables_data, const nupra::Record& record, bool outcome,
        std::vector<std::size_t>& scratch)
        requires std::is_same_v<State, Learning>;

    // Every counter becomes its probability (Unobserved when nothing was
    // counted).
    HypothesisInfo<Trained> build() &&
        requires std::is_same_v<State, Learning>;

    // The trained entry of the record's combination.
    zeb::Result<FloatProbability, hypothesis::ProcessingError> predict(
        const VariablesData& variables_data, const nupra::Record& record,
        std::vector<std::size_t>& scratch) const
        requires std::is_same_v<State, Trained>;

    bool operator==(const HypothesisInfo&) const = default;
};

// The dependencies of one hypothesis chosen from its mutual information with
// every parameter: parameters by decreasing information (equal values in
// ascending position order), taken while at most `max_dependencies` are
// taken and the product of their value counts stays within `max_variants`;
// the walk stops at the first parameter that would exceed it.
std::vector<std::size_t> dependencies_by_information(std::span<const double> information,
                                                     const VariablesData& variables_data,
                                                     std::uint64_t max_dependencies,
                                                     std::uint64_t max_variants);

// A dependency model: one HypothesisInfo per hypothesis, in the description's
// hypothesis order, and the value counts of the parameters. The value counts
// are shared (immutable) between the many candidate models of the structure
// search; a model built on its own simply holds the only reference.
// Models with fewer hypotheses predict on the calling thread even when asked
// for the parallel form.
inline constexpr std::size_t kParallelMinHypotheses = 128;

template <class State>
class Model {
public:
    using Info = HypothesisInfo<State>;

    Model(std::vector<Info> hypotheses_models, std::shared_ptr<const VariablesData> variables_data);
    Model(std::vector<Info> hypotheses_models, VariablesData variables_data)
        : Model(std::move(hypotheses_models),
                std::make_shared<const VariablesData>(std::move(variables_data))) {}

    // The "mi" construction: the dependencies of hypothesis h come from
    // column h of the calculator's mutual-information matrix. A calculator
    // without hypotheses is an internal fault.
    static Model from_calculator(const ProbabilitiesCalculator<Trained>& calculator,
                                 std::uint64_t max_dependencies, std::uint64_t max_variants)
        requires std::is_same_v<State, Learning>;

    // The same from a parameters x hypotheses information matrix and the value
    // counts (one per matrix row).
    static Model from_information(const nbc::Array2<double>& information,
                                  VariablesData variables_data, std::uint64_t max_dependencies,
                                  std::uint64_t max_variants)
        requires std::is_same_v<State, Learning>;

    const std::vector<Info>& hypotheses_models() const noexcept { return hypotheses_models_; }
    const VariablesData& variables_data() const noexcept { return *variables_data_; }
    const std::shared_ptr<const VariablesData>& shared_variables_data() const noexcept {
        return variables_data_;
    }
    // Takes the hypotheses' infos out of a model that is no longer needed.
    std::vector<Info> into_hypotheses_models() && { return std::move(hypotheses_models_); }

    // Counts one sample into every hypothesis, in hypothesis order; the first
    // failure ends the call (counts already made stay).
    zeb::Result<void, model::ProcessingError> process_measurement(const nupra::Record& record)
        requires std::is_same_v<State, Learning>;

    Model<Trained> build() &&
        requires std::is_same_v<State, Learning>;

    // The probability of every hypothesis for the record, in hypothesis order;
    // the first failing hypothesis's error otherwise (not wrapped with its
    // number).
    zeb::Result<std::vector<FloatProbability>, hypothesis::ProcessingError> predict(
        const nupra::Record& record) const
        requires std::is_same_v<State, Trained>;

    // The same, one pool task per hypothesis. When several hypotheses fail,
    // the error of the lowest-numbered one is returned, so the result always
    // equals that of `predict`.
    zeb::Result<std::vector<FloatProbability>, hypothesis::ProcessingError> predict_parallel(
        const nupra::Record& record) const
        requires std::is_same_v<State, Trained>;

    // The model as text for the learning log: the type and field names of
    // the model, spread over indented lines when `pretty`, else on one line.
    std::string debug_string(bool pretty) const;

    bool operator==(const Model& o) const {
        return hypotheses_models_ == o.hypotheses_models_ && *variables_data_ == *o.variables_data_;
    }

private:
    std::vector<Info> hypotheses_models_;
    std::shared_ptr<const VariablesData> variables_data_;
    // Reused for the value indexes of every lookup while learning.
    std::vector<std::size_t> scratch_;
    MemoRecord memo_;
};

using LearningHypothesisInfo = HypothesisInfo<Learning>;
using TrainedHypothesisInfo = HypothesisInfo<Trained>;
using LearningModel = Model<Learning>;
using TrainedModel = Model<Trained>;

}  // namespace nupra::ml
