// Mixed-radix indexes over the value domains of a model's parameters.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace nupra::ml {

// The number of values of each parameter, in parameter order: the radices
// of the mixed-radix indexes.
class VariablesData {
public:
    VariablesData() = default;
    explicit VariablesData(std::vector<std::size_t> counts) : counts_(std::move(counts)) {}

    const std::vector<std::size_t>& counts() const noexcept { return counts_; }
    std::size_t size() const noexcept { return counts_.size(); }
    // The number of values of parameter `position`; a position beyond the
    // parameters is an internal fault.
    std::size_t radix(std::size_t position) const;

    friend bool operator==(const VariablesData&, const VariablesData&) = default;

private:
    std::vector<std::size_t> counts_;
};

// The index of the combination `digits` (one value index per listed
// variable) over the radices of the listed variable positions, the first
// listed variable being the most significant: sum of digit_i * prod_{k>i} r_k;
// 0 for no variables. Digits are not compared with their radices, but an
// index that does not fit in std::size_t gives the largest std::size_t
// (beyond any table) rather than wrapping around. A listed position beyond
// the variables, or a digit count other than the variable count, is an
// internal fault.
std::size_t mixed_to_usize(std::span<const std::size_t> variables, const VariablesData& variables_data,
                           std::span<const std::size_t> digits);

// The number of combinations of the listed variables: the product of their
// radices, 1 for no variables. A position beyond the variables, or a product
// that does not fit in std::size_t, is an internal fault.
std::size_t combinations_count(std::span<const std::size_t> variables, const VariablesData& variables_data);

}  // namespace nupra::ml
