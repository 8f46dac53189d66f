/*
 * Runs a Metropolis-style search over which parameters each hypothesis depends on. A builder draws
 * or loads a starting point, one dependency set per hypothesis, and carries it through two phases.
 * Phase 1 holds the point as a learning model of frequency counts; its done trains that model, and
 * Phase 2 scores records against it, each hypothesis by its mean probability of the observed
 * outcome. Each tick runs the same two phases on a proposal drawn near the current sizes, and
 * accept keeps or rejects each hypothesis's candidate by the ratio of scores. Every done is
 * rvalue-qualified and consumes its phase, so the phases run once and in order.
 */
#include "nupra/ml/mcmc.hpp"

#include <cmath>

#include "zebx/pure/panic.hpp"

namespace nupra::ml {

namespace mcmc {

// Formats the held alternative. The last allowed count is max_dependencies - 1, so 5 dependencies
// against max_dependencies 5 reads "allows at most 4".
std::string SettingsError::message() const {
    if (const auto* t = std::get_if<TooManyDependencies>(&v_)) {
        return "Hypothesis #" + std::to_string(t->hypothesis_id) + " of the stored model has " +
               std::to_string(t->dependencies) + " dependencies, but max_dependencies " +
               std::to_string(t->max_dependencies) + " allows at most " +
               std::to_string(t->max_dependencies - 1);
    }
    if (std::holds_alternative<NoVariantsAllowed>(v_)) {
        return "max_variants must be at least 1";
    }
    if (std::holds_alternative<NoDependenciesAllowed>(v_)) {
        return "max_dependencies must be at least 1";
    }
    if (const auto* t = std::get_if<MaxVariantsTooLarge>(&v_)) {
        return "max_variants " + std::to_string(t->max_variants) + " is too large, at most " +
               std::to_string(max_supported_variants) + " is supported";
    }
    // Reached only after the other four alternatives are ruled out; std::get throws
    // std::bad_variant_access if v_ holds anything but MaxDependenciesTooLarge.
    return "max_dependencies " + std::to_string(std::get<MaxDependenciesTooLarge>(v_).max_dependencies) +
           " is too large, at most " + std::to_string(max_supported_dependencies) + " is supported";
}

}  // namespace mcmc

namespace {

// Settings every search needs: max_dependencies 0 leaves the size draw
// without weights (an internal fault, as in the draw itself).
std::optional<mcmc::SettingsError> check_settings(std::uint64_t max_dependencies,
                                                  std::uint64_t max_variants) {
    zeb::zeb_assert(max_dependencies != 0, "Weights are correct");
    if (max_dependencies > max_supported_dependencies) {
        return mcmc::SettingsError(mcmc::MaxDependenciesTooLarge{max_dependencies});
    }
    // The empty set has one combination; with max_variants 0 nothing
    // qualifies and the draw of a dependency set would never finish.
    if (max_variants == 0) return mcmc::SettingsError(mcmc::NoVariantsAllowed{});
    return std::nullopt;
}

// Draws one dependency set: a size by weight (favouring `current_size` when
// given), then that many distinct positions by reservoir sampling, again
// until the number of value combinations is within max_variants.
std::vector<std::size_t> draw_dependencies(XorShiftRng& rng, const VariablesData& variables_data,
                                           std::uint64_t max_dependencies, std::uint64_t max_variants,
                                           std::optional<std::uint64_t> current_size) {
    // Redraws size and set together until one fits. With radices 3, 4, 5 and max_variants 20, the
    // set {0, 1} (product 12) and {1, 2} (product 20) are returned, while {0, 1, 2} (product 60)
    // starts another round.
    for (;;) {
        const std::uint64_t size = draw_dependency_count(rng, max_dependencies, current_size);
        std::vector<std::size_t> set =
            reservoir_sample(rng, variables_data.size(), static_cast<std::size_t>(size));
        // Starts at 1 so that an empty set counts one combination and always fits.
        std::uint64_t product = 1;
        bool within = true;
        for (std::size_t p : set) {
            // An overflowing product is larger than any max_variants, so the set is rejected
            // without finishing the product.
            if (__builtin_mul_overflow(product, std::uint64_t{variables_data.radix(p)}, &product)) {
                within = false;
                break;
            }
        }
        if (within && product <= max_variants) return set;
    }
}

}  // namespace

McmcPoint McmcPoint::generate(XorShiftRng& rng, const VariablesData& variables_data,
                              std::size_t hypotheses, std::uint64_t max_dependencies,
                              std::uint64_t max_variants) {
    // Draws the sets one hypothesis after another from the same generator, so a given seed always
    // yields the same starting point. No current size is passed, so the size draw carries no bias.
    McmcPoint point;
    point.dependencies.reserve(hypotheses);
    for (std::size_t h = 0; h < hypotheses; ++h) {
        point.dependencies.push_back(
            draw_dependencies(rng, variables_data, max_dependencies, max_variants, std::nullopt));
    }
    return point;
}

// Copies each hypothesis's dependency list as stored; builder_with_model checks them against
// max_dependencies afterwards.
McmcPoint McmcPoint::from_model(const TrainedModel& model) {
    McmcPoint point;
    point.dependencies.reserve(model.hypotheses_models().size());
    for (const auto& info : model.hypotheses_models()) point.dependencies.push_back(info.dependencies);
    return point;
}

// Each hypothesis gets a fresh frequency table over its dependencies. The shared variables data is
// moved into the model, so the point and the model refer to the same counts.
PointProcessingPhase1 McmcPoint::fsm(std::shared_ptr<const VariablesData> variables_data) const {
    std::vector<LearningHypothesisInfo> infos;
    infos.reserve(dependencies.size());
    for (const auto& deps : dependencies) {
        infos.push_back(LearningHypothesisInfo::with_dependencies(deps, *variables_data));
    }
    return PointProcessingPhase1(LearningModel(std::move(infos), std::move(variables_data)));
}

// Trains the learned frequencies into probabilities and starts scoring with the trained model.
PointProcessingPhase2 PointProcessingPhase1::done() && {
    return PointProcessingPhase2(std::move(model_).build());
}

// sums_ is sized from model_, so model_ must stay declared before sums_ in the class, or the size
// would be read from an unbuilt member.
PointProcessingPhase2::PointProcessingPhase2(TrainedModel model)
    : model_(std::move(model)), sums_(model_.hypotheses_models().size(), 0.0) {}

zeb::Result<void, model::ProcessingError> PointProcessingPhase2::process_measurement(
    const nupra::Record& record) {
    const auto& infos = model_.hypotheses_models();
    const VariablesData& vars = model_.variables_data();
    // One memo serves all hypotheses of this record, so a parameter shared by several dependency
    // sets is read from the record once.
    memo_.bind(record, vars.size());
    for (std::size_t h = 0; h < infos.size(); ++h) {
        const std::optional<bool> outcome = record.get_hypothesis(h);
        if (!outcome) return zeb::fail(model::ProcessingError(model::HypothesisNotFound{h}));
        auto predicted = infos[h].predict(vars, memo_, scratch_);
        if (!predicted) {
            return zeb::fail(
                model::ProcessingError(model::HypothesisProcessing{h, std::move(predicted).error()}));
        }
        // A table cell without a value counts as 0.5. The record adds the probability given to the
        // outcome that happened: predicted 0.8 adds 0.8 for a true outcome and 0.2 for a false
        // one.
        const double x = predicted->value_or(0.5);
        sums_[h] += *outcome ? x : 1.0 - x;
    }
    // Counted only after every hypothesis succeeded; the score is sums_[h] / samples_.
    ++samples_;
    return {};
}

PointScores PointProcessingPhase2::done() && {
    PointScores out;
    out.infos = std::move(model_).into_hypotheses_models();
    out.sums = std::move(sums_);
    out.samples = samples_;
    return out;
}

zeb::Result<McmcBuilderPhase1, mcmc::SettingsError> McmcLearning::builder(
    XorShiftRng& rng, VariablesData values, std::size_t hypotheses, std::uint64_t max_dependencies,
    std::uint64_t max_variants) {
    // Settings are checked before the variables data is moved into shared ownership.
    if (auto e = check_settings(max_dependencies, max_variants)) return zeb::fail(std::move(*e));
    auto shared = std::make_shared<const VariablesData>(std::move(values));
    const McmcPoint point =
        McmcPoint::generate(rng, *shared, hypotheses, max_dependencies, max_variants);
    return McmcBuilderPhase1(point.fsm(shared), McmcLimits{shared, max_dependencies, max_variants});
}

zeb::Result<McmcBuilderPhase1, mcmc::SettingsError> McmcLearning::builder_with_model(
    const TrainedModel& model, VariablesData values, std::uint64_t max_dependencies,
    std::uint64_t max_variants) {
    // The stored dependency positions index the model's own variables data, so a different set of
    // value counts is rejected outright.
    if (model.variables_data() != values) zeb::panic("Variables data differ!");
    if (auto e = check_settings(max_dependencies, max_variants)) return zeb::fail(std::move(*e));
    const McmcPoint point = McmcPoint::from_model(model);
    // Each iteration's proposal favours the current size, which must be one
    // of the sizes 0 .. max_dependencies - 1 that carry a weight.
    for (std::size_t h = 0; h < point.dependencies.size(); ++h) {
        // Sizes are checked up front, so a stored model that the first tick_fsm would refuse is
        // refused here.
        const std::size_t k = point.dependencies[h].size();
        if (k >= max_dependencies) {
            return zeb::fail(mcmc::SettingsError(mcmc::TooManyDependencies{h, k, max_dependencies}));
        }
    }
    auto shared = std::make_shared<const VariablesData>(std::move(values));
    return McmcBuilderPhase1(point.fsm(shared), McmcLimits{shared, max_dependencies, max_variants});
}

McmcBuilderPhase2 McmcBuilderPhase1::done() && {
    return McmcBuilderPhase2(std::move(point_).done(), std::move(limits_));
}

// Each hypothesis starts with its starting solution as current. The starting solution is not added
// to its top list, which fills only in accept.
McmcLearning McmcBuilderPhase2::done(std::size_t top_capacity) && {
    PointScores scores = std::move(point_).done();
    std::vector<McmcLearning::HypothesisState> states;
    states.reserve(scores.infos.size());
    // Converted once; with 600 records and a sum of 420, the starting score is 0.7.
    const auto samples = static_cast<double>(scores.samples);
    for (std::size_t h = 0; h < scores.infos.size(); ++h) {
        states.push_back(McmcLearning::HypothesisState{
            TopSolutions<HypothesisSolution>(top_capacity),
            HypothesisSolution{std::move(scores.infos[h]), scores.sums[h] / samples}});
    }
    return McmcLearning(std::move(states), std::move(limits_.variables_data), limits_.max_dependencies,
                        limits_.max_variants);
}

// Settings are rechecked on every tick, because the proposal draws rely on them.
zeb::Result<LearningPhase1, mcmc::SettingsError> McmcLearning::tick_fsm(XorShiftRng& rng) {
    if (auto e = check_settings(max_dependencies_, max_variants_)) return zeb::fail(std::move(*e));
    McmcPoint proposal;
    proposal.dependencies.reserve(hypotheses_.size());
    for (std::size_t h = 0; h < hypotheses_.size(); ++h) {
        // The current size k is passed to the draw as the size to favour, and it must lie among 0
        // .. max_dependencies_ - 1.
        const std::size_t k = hypotheses_[h].current.info.dependencies.size();
        if (k >= max_dependencies_) {
            return zeb::fail(mcmc::SettingsError(mcmc::TooManyDependencies{h, k, max_dependencies_}));
        }
        proposal.dependencies.push_back(
            draw_dependencies(rng, *variables_data_, max_dependencies_, max_variants_, k));
    }
    // The phases refer back to this search, which must stay in place until LearningPhase2::done
    // has called accept.
    return LearningPhase1(*this, proposal.fsm(variables_data_));
}

// Each hypothesis is decided on its own. A candidate scoring 0.7 against a current 0.6 (ratio
// about 1.17) replaces it and enters the top list. A candidate scoring 0.45 against 0.6 (ratio
// 0.75) replaces it with probability 0.75 but does not enter the top list.
double McmcLearning::accept(PointScores proposal, XorShiftRng& rng) {
    if (proposal.infos.size() != hypotheses_.size()) zeb::panic("proposal and search differ in hypotheses");
    const auto samples = static_cast<double>(proposal.samples);
    double total = 0.0;
    for (std::size_t h = 0; h < hypotheses_.size(); ++h) {
        HypothesisState& state = hypotheses_[h];
        HypothesisSolution candidate{std::move(proposal.infos[h]), proposal.sums[h] / samples};
        const double ratio = candidate.score / state.current.score;
        // A ratio that is not finite, as from a current score of zero, is taken as an improvement.
        if (!std::isfinite(ratio) || ratio >= 1.0) {
            state.top.add(candidate);
            state.current = std::move(candidate);
        } else {
            if (ratio < 0.0) zeb::panic("negative acceptance ratio");
            if (bernoulli(rng, ratio)) state.current = std::move(candidate);
        }
        // Adds the score of whichever solution is current after the decision, so the result is the
        // mean current score over all hypotheses.
        total += state.current.score;
    }
    return total / static_cast<double>(hypotheses_.size());
}

// Takes the front solution of every top list and their mean score. The lists are moved from, so
// the search is consumed.
std::optional<BestSolution> McmcLearning::into_best_solution() && {
    std::vector<TrainedHypothesisInfo> best;
    best.reserve(hypotheses_.size());
    double total = 0.0;
    for (auto& state : hypotheses_) {
        auto& solutions = state.top.solutions();
        // A hypothesis whose top list is still empty has no result, which leaves the whole search
        // without one.
        if (solutions.empty()) return std::nullopt;
        total += solutions.front().score;
        best.push_back(std::move(solutions.front().info));
    }
    const double mean = total / static_cast<double>(hypotheses_.size());
    return BestSolution{TrainedModel(std::move(best), *variables_data_), mean};
}

LearningPhase2 LearningPhase1::done() && {
    // Trains the proposal's learned model and starts scoring it for the same search.
    return LearningPhase2(*search_, std::move(point_).done());
}

// Hands the finished proposal scores to the search, which returns the mean current score after
// acceptance.
double LearningPhase2::done(XorShiftRng& rng) && {
    return search_->accept(std::move(point_).done(), rng);
}

}  // namespace nupra::ml
