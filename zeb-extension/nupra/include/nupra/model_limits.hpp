// Bounds on a model's size. A description fixes the size of everything
// learned and solved with it (tables of one cell per value of a parameter
// and hypothesis), so a description beyond these bounds would let any caller
// make the server hold gigabytes. The bounds are settings a superuser may
// raise (nupra.max_parameters, nupra.max_hypotheses,
// nupra.max_values_per_parameter, nupra.max_graph_cells); they are checked
// when a description is created, when one is read back, and when a learned
// graph is stored or read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "nupra/ml/model_data.hpp"
#include "nupra/model.hpp"
#include "zebx/pure/error.hpp"
#include "zebx/pure/result.hpp"

namespace nupra {

struct ModelLimits {
    // Defaults: a model of 1,000 parameters of 10,000 values each is far
    // beyond what learning can use; a graph of 1,000,000 cells is 8 MB of
    // numbers in memory and about 25 MB of stored JSON.
    static constexpr std::uint64_t kDefaultParameters = 1000;
    static constexpr std::uint64_t kDefaultHypotheses = 1000;
    static constexpr std::uint64_t kDefaultValuesPerParameter = 10000;
    static constexpr std::uint64_t kDefaultGraphCells = 1000000;

    std::uint64_t max_parameters = kDefaultParameters;
    std::uint64_t max_hypotheses = kDefaultHypotheses;
    std::uint64_t max_values_per_parameter = kDefaultValuesPerParameter;
    std::uint64_t max_graph_cells = kDefaultGraphCells;
};

// A bound exceeded: SQLSTATE 54000 (program_limit_exceeded), the numbers in
// DETAIL, the setting to raise in HINT.
class LimitError final : public zeb::Error {
public:
    LimitError(std::string message, std::string detail, std::string setting)
        : message_(std::move(message)), detail_(std::move(detail)), setting_(std::move(setting)) {}
    std::string message() const override { return message_; }
    int sqlstate() const noexcept override { return zeb::sqlstate::kProgramLimitExceeded; }
    std::string detail() const override { return detail_; }
    std::string hint() const override;
    const std::string& setting() const noexcept { return setting_; }

private:
    std::string message_;
    std::string detail_;
    std::string setting_;
};

// The cells of the naive table a description implies: hypotheses times the
// values of all parameters (saturating at UINT64_MAX).
std::uint64_t naive_cells(const ModelDescription& d) noexcept;

// Checks a description against the bounds: its parameters, hypotheses,
// the values of each parameter and the cells of its naive table. `what`
// starts the message ("the description", "the stored description").
zeb::Result<void, LimitError> check_description_limits(const ModelDescription& d, const ModelLimits& limits,
                                                       const std::string& what);

// The number of table cells of a learned graph (naive table entries and
// prior odds, or the dependency models' data tables).
std::uint64_t graph_cells(const ml::NupraModelData& data) noexcept;

// The dependency methods size each hypothesis's table up to max_variants
// cells, a setting any user may raise: beyond its default it is allowed only
// as far as a table of that size for every hypothesis fits in
// max_graph_cells, so that raising it cannot take the server's memory.
zeb::Result<void, LimitError> check_table_size(std::uint64_t max_variants, std::uint64_t default_max_variants,
                                               std::uint64_t hypotheses, const ModelLimits& limits);

// Checks a learned graph's cells against max_graph_cells.
zeb::Result<void, LimitError> check_graph_limits(const ml::NupraModelData& data, const ModelLimits& limits);

// How many JSON values a stored graph of a description within the bounds
// can hold at most: its cells plus the arrays and numbers around them. A
// document read with more is refused before it is built (see
// zeb::json::Deserializer::limit_values).
std::uint64_t graph_value_budget(const ModelDescription& d, const ModelLimits& limits) noexcept;

// The error of a stored graph beyond the budget.
LimitError graph_too_large(const ModelLimits& limits);

}  // namespace nupra
