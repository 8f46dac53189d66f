// Counters and odds of the naive Bayes classifier.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

namespace nbc {

// How often an outcome was true (`positive`) among all observations counted
// (`total`). Both counters saturate at the largest 64-bit value instead of
// wrapping around.
struct Frequency {
    std::uint64_t positive = 0;
    std::uint64_t total = 0;

    // Counts one observation with the given outcome.
    constexpr void add(bool outcome) noexcept {
        constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
        positive += static_cast<std::uint64_t>(outcome && positive != max);
        total += static_cast<std::uint64_t>(total != max);
    }

    // Adds another counter's observations (saturating as `add` does).
    constexpr void merge(const Frequency& o) noexcept {
        constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
        positive = o.positive > max - positive ? max : positive + o.positive;
        total = o.total > max - total ? max : total + o.total;
    }

    friend bool operator==(const Frequency&, const Frequency&) = default;
};

// One Frequency per value of one parameter, in value-index order.
class Frequencies {
public:
    Frequencies() = default;
    // n zeroed entries.
    explicit Frequencies(std::size_t n) : data_(n) {}
    explicit Frequencies(std::vector<Frequency> data) : data_(std::move(data)) {}

    std::size_t size() const noexcept { return data_.size(); }
    Frequency& operator[](std::size_t i) noexcept { return data_[i]; }
    const Frequency& operator[](std::size_t i) const noexcept { return data_[i]; }
    const std::vector<Frequency>& data() const noexcept { return data_; }

    friend bool operator==(const Frequencies&, const Frequencies&) = default;

private:
    std::vector<Frequency> data_;
};

// Odds against a hypothesis: a finite double (`Value`) or `Infinity`, the
// odds of a hypothesis that was never true although records were seen. No
// arithmetic is defined on it; users inspect the variant.
class CustomFloat {
public:
    // The `Value` variant.
    constexpr explicit CustomFloat(double v) noexcept : infinity_(false), value_(v) {}
    // The `Infinity` variant.
    static constexpr CustomFloat infinity() noexcept { return CustomFloat(); }

    constexpr bool is_infinity() const noexcept { return infinity_; }
    constexpr bool is_value() const noexcept { return !infinity_; }
    // The double of a `Value`, or nothing for `Infinity`.
    constexpr std::optional<double> as_value() const noexcept {
        return infinity_ ? std::nullopt : std::optional<double>(value_);
    }

    // Odds against the outcome from its counts: never observed gives 1,
    // never true gives Infinity, always true gives 0, otherwise
    // (total - positive) / positive.
    static CustomFloat from_frequency(const Frequency& f) noexcept;

    friend constexpr bool operator==(const CustomFloat& a, const CustomFloat& b) noexcept {
        return a.infinity_ == b.infinity_ && (a.infinity_ || a.value_ == b.value_);
    }

private:
    constexpr CustomFloat() noexcept : infinity_(true), value_(0.0) {}
    bool infinity_;
    double value_;
};

}  // namespace nbc
