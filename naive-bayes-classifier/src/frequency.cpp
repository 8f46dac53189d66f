/*
 * Turns a Frequency count into the odds against the outcome, (total - positive) / positive; e.g.
 * {1, 3} gives 2.0.
 */
#include "nbc/frequency.hpp"

namespace nbc {

CustomFloat CustomFloat::from_frequency(const Frequency& f) noexcept {
    const std::uint64_t t = f.positive;
    const std::uint64_t n = f.total;
    // A cell with no observations counts as even odds.
    if (n == 0) return CustomFloat(1.0);
    if (t == 0) return CustomFloat::infinity();
    if (t == n) return CustomFloat(0.0);
    return CustomFloat((static_cast<double>(n) - static_cast<double>(t)) / static_cast<double>(t));
}

}  // namespace nbc
