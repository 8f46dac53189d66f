#include "nupra/ml/mixed_radix.hpp"

#include <limits>

#include "zebx/pure/panic.hpp"

namespace nupra::ml {

std::size_t VariablesData::radix(std::size_t position) const {
    if (position >= counts_.size()) zeb::panic("Variable position beyond the variables data");
    return counts_[position];
}

std::size_t mixed_to_usize(std::span<const std::size_t> variables, const VariablesData& variables_data,
                           std::span<const std::size_t> digits) {
    if (digits.size() != variables.size()) zeb::panic("Digit count differs from the variable count");
    // Horner's scheme: index = (..((d0 * r1 + d1) * r2 + d2)..) * rk + dk,
    // which equals sum d_i * prod_{k>i} r_k. The radix of the first variable
    // is not needed, but its position is checked all the same.
    constexpr std::size_t beyond = std::numeric_limits<std::size_t>::max();
    std::size_t index = 0;
    bool overflow = false;
    for (std::size_t i = 0; i < variables.size(); ++i) {
        const std::size_t r = variables_data.radix(variables[i]);
        overflow = overflow || __builtin_mul_overflow(index, r, &index) ||
                   __builtin_add_overflow(index, digits[i], &index);
    }
    return overflow ? beyond : index;
}

std::size_t combinations_count(std::span<const std::size_t> variables, const VariablesData& variables_data) {
    std::size_t n = 1;
    for (std::size_t v : variables)
        if (__builtin_mul_overflow(n, variables_data.radix(v), &n))
            zeb::panic("Number of value combinations overflows");
    return n;
}

}  // namespace nupra::ml
