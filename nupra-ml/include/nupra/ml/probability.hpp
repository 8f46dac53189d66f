// Counters and probabilities shared by the probability calculator, the
// hypothesis models and the stored model format.
#pragma once

#include <optional>

#include "nbc/frequency.hpp"
#include "zebx/pure/panic.hpp"

namespace nupra::ml {

// How often an outcome was true (`positive`) among all observations
// (`total`); `add(outcome)` counts one observation. One counter type serves
// the whole learning core (it saturates instead of wrapping around).
using Frequency = nbc::Frequency;

// A probability estimated from counts: `Normal` with a double, or
// `Unobserved` when nothing was counted.
class FloatProbability {
public:
    // The `Normal` variant.
    constexpr explicit FloatProbability(double p) noexcept : observed_(true), p_(p) {}
    // The `Unobserved` variant.
    static constexpr FloatProbability unobserved() noexcept { return FloatProbability(); }
    // Normal(positive / total) when total > 0, else Unobserved.
    static constexpr FloatProbability from_frequency(const Frequency& f) noexcept {
        if (f.total == 0) return unobserved();
        return FloatProbability(static_cast<double>(f.positive) / static_cast<double>(f.total));
    }

    constexpr bool is_normal() const noexcept { return observed_; }
    constexpr bool is_unobserved() const noexcept { return !observed_; }
    // The probability of a `Normal`, or nothing.
    constexpr std::optional<double> as_normal() const noexcept {
        return observed_ ? std::optional<double>(p_) : std::nullopt;
    }
    // The probability of a `Normal`, or `fallback` when `Unobserved`.
    constexpr double value_or(double fallback) const noexcept { return observed_ ? p_ : fallback; }

    friend constexpr bool operator==(const FloatProbability& a, const FloatProbability& b) noexcept {
        return a.observed_ == b.observed_ && (!a.observed_ || a.p_ == b.p_);
    }

private:
    constexpr FloatProbability() noexcept : observed_(false), p_(0.0) {}
    bool observed_;
    double p_;
};

// States of the learners of the learning core; each decides the entry type
// of their tables.
struct Learning {
    using Entry = Frequency;
};
struct Trained {
    using Entry = FloatProbability;
};

}  // namespace nupra::ml
