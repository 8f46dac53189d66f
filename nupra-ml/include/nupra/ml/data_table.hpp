// A flat table of entries indexed by the mixed-radix index of a combination
// of variable values (see mixed_radix.hpp).
#pragma once

#include <cstddef>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "nupra/ml/mixed_radix.hpp"
#include "nupra/ml/probability.hpp"

namespace nupra::ml {

// Entries are `Frequency` while learning and `FloatProbability` once trained.
template <class T>
class DataTable {
public:
    DataTable() = default;
    explicit DataTable(std::vector<T> entries) : entries_(std::move(entries)) {}

    // One default entry (a zero Frequency, ...) per combination of the listed
    // variables; a single entry for no variables. A position beyond the
    // variables is an internal fault.
    static DataTable with_default(std::span<const std::size_t> variables, const VariablesData& variables_data)
        requires std::is_default_constructible_v<T>
    {
        return DataTable(std::vector<T>(combinations_count(variables, variables_data)));
    }

    std::size_t size() const noexcept { return entries_.size(); }
    const std::vector<T>& entries() const noexcept { return entries_; }
    std::vector<T>& entries() noexcept { return entries_; }
    // The entry at `index`, or null when the index is beyond the table.
    T* get(std::size_t index) noexcept { return index < entries_.size() ? &entries_[index] : nullptr; }
    const T* get(std::size_t index) const noexcept {
        return index < entries_.size() ? &entries_[index] : nullptr;
    }

    // A table with f applied to every entry.
    template <class F>
    auto map(F&& f) const -> DataTable<std::decay_t<std::invoke_result_t<F&, const T&>>> {
        std::vector<std::decay_t<std::invoke_result_t<F&, const T&>>> out;
        out.reserve(entries_.size());
        for (const T& e : entries_) out.push_back(f(e));
        return DataTable<std::decay_t<std::invoke_result_t<F&, const T&>>>(std::move(out));
    }

    friend bool operator==(const DataTable&, const DataTable&) = default;

private:
    std::vector<T> entries_;
};

// The trained form of a counting table: every Frequency becomes its
// FloatProbability.
DataTable<FloatProbability> build_table(const DataTable<Frequency>& table);

}  // namespace nupra::ml
