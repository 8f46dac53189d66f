// The "mcmc" structure search: a Markov-chain Monte Carlo search with
// independent proposals over the dependency sets of every hypothesis. Each
// iteration proposes a fresh random set per hypothesis, trains and scores the
// proposed model on all samples and accepts or rejects each hypothesis's
// proposal by the ratio of scores; the best accepted structure per hypothesis
// is kept.
//
// The search never reads samples itself: it is a chain of phase objects, each
// fed every sample once through `process_measurement` and finished with
// `done`, which gives the next phase:
//
//   McmcLearning::builder / builder_with_model -> McmcBuilderPhase1
//     -> (samples, done) McmcBuilderPhase2 -> (samples, done) McmcLearning
//   per iteration: McmcLearning::tick_fsm -> LearningPhase1
//     -> (samples, done) LearningPhase2 -> (samples, done) updates the search
//   McmcLearning::into_best_solution -> the best model, if any.
#pragma once

#include <bit>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "nupra/record.hpp"
#include "nupra/ml/mixed_radix.hpp"
#include "nupra/ml/model.hpp"
#include "nupra/ml/rng.hpp"
#include "zebx/pure/error.hpp"
#include "zebx/pure/result.hpp"

namespace nupra::ml {

// Settings the search cannot work with.
// The largest max_variants a dependency model is built with: each of its
// tables holds up to that many entries of 16 bytes, so one table stays
// within 1 GiB, the server's own limit for one allocation.
constexpr std::uint64_t max_supported_variants = std::uint64_t{1} << 26;

namespace mcmc {

// A stored solution has as many dependencies as max_dependencies or more: the
// proposal's size weights have no entry for its size.
struct TooManyDependencies {
    std::size_t hypothesis_id;
    std::size_t dependencies;
    std::uint64_t max_dependencies;
    bool operator==(const TooManyDependencies&) const = default;
};
// max_variants 0: no dependency set (not even the empty one) qualifies.
struct NoVariantsAllowed {
    bool operator==(const NoVariantsAllowed&) const = default;
};
// max_dependencies 0: the size draw has no size to choose from. The builders
// treat it as a fault of their caller; the drivers that take the setting from
// a user refuse it with this error before they start a search.
struct NoDependenciesAllowed {
    bool operator==(const NoDependenciesAllowed&) const = default;
};
// max_variants above max_supported_variants: a table of that many entries
// could not be allocated, or would take the machine's memory. Refused by the
// drivers that take the setting from a user, before any table is sized.
struct MaxVariantsTooLarge {
    std::uint64_t max_variants;
    bool operator==(const MaxVariantsTooLarge&) const = default;
};
// max_dependencies so large that the size weights do not fit 64 bits.
struct MaxDependenciesTooLarge {
    std::uint64_t max_dependencies;
    bool operator==(const MaxDependenciesTooLarge&) const = default;
};

class SettingsError final : public zeb::Error {
public:
    using Variant = std::variant<TooManyDependencies, NoVariantsAllowed, NoDependenciesAllowed,
                                 MaxDependenciesTooLarge, MaxVariantsTooLarge>;
    SettingsError(TooManyDependencies v) : v_(v) {}
    SettingsError(NoVariantsAllowed v) : v_(v) {}
    SettingsError(NoDependenciesAllowed v) : v_(v) {}
    SettingsError(MaxVariantsTooLarge v) : v_(v) {}
    SettingsError(MaxDependenciesTooLarge v) : v_(v) {}

    const Variant& variant() const noexcept { return v_; }
    std::string message() const override;
    // The settings are the caller's: an invalid value of a parameter.
    int sqlstate() const noexcept override { return zeb::sqlstate::kInvalidParameterValue; }
    std::string hint() const override {
        return "Set nupra.max_dependencies and nupra.max_variants to values the search can use.";
    }
    bool operator==(const SettingsError& o) const { return v_ == o.v_; }

private:
    Variant v_;
};

}  // namespace mcmc

// Compares two doubles in the IEEE 754 total order (-NaN < -inf < ... < -0 <
// +0 < ... < +inf < +NaN).
inline std::strong_ordering total_order(double a, double b) noexcept {
    auto key = [](double d) {
        auto bits = std::bit_cast<std::int64_t>(d);
        bits ^= static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
        return bits;
    };
    return key(a) <=> key(b);
}

// One dependency list (parameter positions) per hypothesis.
struct McmcPoint;

// A proposal's model while its samples are counted.
class PointProcessingPhase2;
class PointProcessingPhase1 {
public:
    explicit PointProcessingPhase1(LearningModel model) : model_(std::move(model)) {}

    zeb::Result<void, model::ProcessingError> process_measurement(const nupra::Record& record) {
        return model_.process_measurement(record);
    }
    // Trains the model and starts scoring it.
    PointProcessingPhase2 done() &&;

    const LearningModel& model() const noexcept { return model_; }

private:
    LearningModel model_;
};

// What scoring a point gives: per hypothesis the trained info and the sum of
// the probabilities the model gave to the observed outcomes, and the number
// of samples scored.
struct PointScores {
    std::vector<TrainedHypothesisInfo> infos;
    std::vector<double> sums;
    std::uint64_t samples = 0;
};

// A proposal's trained model while it is scored on the samples.
class PointProcessingPhase2 {
public:
    explicit PointProcessingPhase2(TrainedModel model);

    // Adds, per hypothesis, the predicted probability of the observed outcome
    // (0.5 for an unobserved combination) to its score; then counts the
    // sample.
    zeb::Result<void, model::ProcessingError> process_measurement(const nupra::Record& record);
    PointScores done() &&;

    const TrainedModel& model() const noexcept { return model_; }

private:
    TrainedModel model_;
    std::vector<double> sums_;
    std::uint64_t samples_ = 0;
    std::vector<std::size_t> scratch_;
    MemoRecord memo_;
};

struct McmcPoint {
    std::vector<std::vector<std::size_t>> dependencies;

    // A random initial point: per hypothesis a set of at most
    // max_dependencies - 1 parameters whose value combinations stay within
    // max_variants. The settings must have been checked (see
    // McmcLearning::builder).
    static McmcPoint generate(XorShiftRng& rng, const VariablesData& variables_data,
                              std::size_t hypotheses, std::uint64_t max_dependencies,
                              std::uint64_t max_variants);
    // The dependency lists of a stored model (its tables are not kept).
    static McmcPoint from_model(const TrainedModel& model);

    // A learning model with these dependencies and zero tables.
    PointProcessingPhase1 fsm(std::shared_ptr<const VariablesData> variables_data) const;

    bool operator==(const McmcPoint&) const = default;
};

// A trained hypothesis with its score, the mean probability it gives to the
// observed outcome over the training samples.
struct HypothesisSolution {
    TrainedHypothesisInfo info;
    double score = 0.0;
};

// The best solutions of one hypothesis, by descending score (total order of
// doubles), at most `capacity` of them.
template <class Solution = HypothesisSolution>
class TopSolutions {
public:
    explicit TopSolutions(std::size_t capacity) : capacity_(capacity) {}

    // Inserts the solution at its place; an equal score goes just before the
    // last kept solution of that score and a full list drops its lowest one.
    // A score below all of a full list's scores is dropped.
    void add(Solution solution) {
        // The last position whose score is not below the new one.
        std::size_t lo = 0;
        std::size_t hi = solutions_.size();
        while (lo < hi) {
            const std::size_t mid = lo + (hi - lo) / 2;
            if (total_order(solutions_[mid].score, solution.score) >= 0) {
                lo = mid + 1;
            } else {
                hi = mid;
            }
        }
        std::size_t position = 0;
        bool present = false;
        if (lo > 0) {
            const std::size_t last = lo - 1;
            present = total_order(solutions_[last].score, solution.score) == 0;
            position = present ? last : lo;
        }
        if (!present && position == capacity_) return;
        if (solutions_.size() >= capacity_) solutions_.pop_back();
        solutions_.insert(solutions_.begin() + static_cast<std::ptrdiff_t>(position), std::move(solution));
    }

    std::size_t capacity() const noexcept { return capacity_; }
    const std::vector<Solution>& solutions() const noexcept { return solutions_; }
    std::vector<Solution>& solutions() noexcept { return solutions_; }

private:
    std::size_t capacity_;
    std::vector<Solution> solutions_;
};

// The trained model of the best solution of every hypothesis and the mean of
// their scores.
struct BestSolution {
    TrainedModel model;
    double score;
};

class McmcBuilderPhase1;
class LearningPhase1;

// The search: per hypothesis its best solutions and its current solution.
class McmcLearning {
public:
    struct HypothesisState {
        TopSolutions<HypothesisSolution> top;
        HypothesisSolution current;
    };

    McmcLearning(std::vector<HypothesisState> hypotheses,
                 std::shared_ptr<const VariablesData> variables_data,
                 std::uint64_t max_dependencies, std::uint64_t max_variants)
        : hypotheses_(std::move(hypotheses)),
          variables_data_(std::move(variables_data)),
          max_dependencies_(max_dependencies),
          max_variants_(max_variants) {}

    // A search from a random initial point. max_dependencies 0 is an internal
    // fault ("Weights are correct"); max_variants 0 and an unsupported
    // max_dependencies are refused.
    static zeb::Result<McmcBuilderPhase1, mcmc::SettingsError> builder(
        XorShiftRng& rng, VariablesData values, std::size_t hypotheses,
        std::uint64_t max_dependencies, std::uint64_t max_variants);

    // A search continued from a stored model's structure. Its value counts
    // must equal `values` (an internal fault "Variables data differ!"
    // otherwise). Besides the settings refused by `builder`, a stored
    // hypothesis with max_dependencies or more dependencies is refused.
    static zeb::Result<McmcBuilderPhase1, mcmc::SettingsError> builder_with_model(
        const TrainedModel& model, VariablesData values, std::uint64_t max_dependencies,
        std::uint64_t max_variants);

    // Proposes a new point (per hypothesis a fresh set whose size favours
    // the current size) and starts counting it. The phase borrows the search
    // until its `done`.
    zeb::Result<LearningPhase1, mcmc::SettingsError> tick_fsm(XorShiftRng& rng);

    // Accepts or rejects the proposal of every hypothesis from its scores;
    // returns the mean current score.
    double accept(PointScores proposal, XorShiftRng& rng);

    // The best solution of every hypothesis, or nothing when some hypothesis
    // never had a proposal accepted outright.
    std::optional<BestSolution> into_best_solution() &&;

    const std::vector<HypothesisState>& hypotheses() const noexcept { return hypotheses_; }
    const VariablesData& variables_data() const noexcept { return *variables_data_; }
    std::uint64_t max_dependencies() const noexcept { return max_dependencies_; }
    std::uint64_t max_variants() const noexcept { return max_variants_; }

private:
    std::vector<HypothesisState> hypotheses_;
    std::shared_ptr<const VariablesData> variables_data_;
    std::uint64_t max_dependencies_;
    std::uint64_t max_variants_;
};

// Limits the search carries from its builder to McmcLearning.
struct McmcLimits {
    std::shared_ptr<const VariablesData> variables_data;
    std::uint64_t max_dependencies;
    std::uint64_t max_variants;
};

class McmcBuilderPhase2;

// The initial point's model while its samples are counted.
class McmcBuilderPhase1 {
public:
    McmcBuilderPhase1(PointProcessingPhase1 point, McmcLimits limits)
        : point_(std::move(point)), limits_(std::move(limits)) {}

    zeb::Result<void, model::ProcessingError> process_measurement(const nupra::Record& record) {
        return point_.process_measurement(record);
    }
    McmcBuilderPhase2 done() &&;

    const PointProcessingPhase1& point() const noexcept { return point_; }

private:
    PointProcessingPhase1 point_;
    McmcLimits limits_;
};

// The initial point's model while it is scored.
class McmcBuilderPhase2 {
public:
    McmcBuilderPhase2(PointProcessingPhase2 point, McmcLimits limits)
        : point_(std::move(point)), limits_(std::move(limits)) {}

    zeb::Result<void, model::ProcessingError> process_measurement(const nupra::Record& record) {
        return point_.process_measurement(record);
    }
    // The search, starting at the scored initial point, with empty lists of
    // best solutions of the given capacity (the learning driver uses 1).
    McmcLearning done(std::size_t top_capacity) &&;

private:
    PointProcessingPhase2 point_;
    McmcLimits limits_;
};

class LearningPhase2;

// A proposal's model while its samples are counted.
class LearningPhase1 {
public:
    LearningPhase1(McmcLearning& search, PointProcessingPhase1 point)
        : search_(&search), point_(std::move(point)) {}

    zeb::Result<void, model::ProcessingError> process_measurement(const nupra::Record& record) {
        return point_.process_measurement(record);
    }
    LearningPhase2 done() &&;

    const PointProcessingPhase1& point() const noexcept { return point_; }

private:
    McmcLearning* search_;
    PointProcessingPhase1 point_;
};

// A proposal's model while it is scored.
class LearningPhase2 {
public:
    LearningPhase2(McmcLearning& search, PointProcessingPhase2 point)
        : search_(&search), point_(std::move(point)) {}

    zeb::Result<void, model::ProcessingError> process_measurement(const nupra::Record& record) {
        return point_.process_measurement(record);
    }
    // Accepts or rejects the proposal per hypothesis and returns the mean
    // current score over the hypotheses.
    double done(XorShiftRng& rng) &&;

private:
    McmcLearning* search_;
    PointProcessingPhase2 point_;
};

}  // namespace nupra::ml
