/*
 * Checks a model description and a learned graph against the size bounds in ModelLimits, and
 * builds LimitError values that name the setting a superuser can raise. Counts are combined with
 * saturating addition and multiplication, so an overflowing total becomes the largest uint64
 * instead of wrapping to a small number. check_description_limits tests the parameter count, the
 * hypothesis count, each parameter's value count and then the naive cell estimate, and it returns
 * the first failure. check_table_size and check_graph_limits apply the cell bound to a raised
 * table size and to learned data. graph_value_budget and graph_too_large serve callers that read a
 * stored graph.
 */
#include "nupra/model_limits.hpp"

#include <limits>

namespace nupra {
namespace {

// Any overflowing sum or product yields this value, so it is greater than every bound below the
// uint64 maximum.
constexpr std::uint64_t kSaturated = std::numeric_limits<std::uint64_t>::max();

std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) noexcept {
    std::uint64_t r = 0;
    // __builtin_add_overflow stores the wrapped sum in r and reports whether it overflowed; on
    // overflow the result is pinned, so add_sat(max, 1) gives max rather than 0.
    return __builtin_add_overflow(a, b, &r) ? kSaturated : r;
}

std::uint64_t mul_sat(std::uint64_t a, std::uint64_t b) noexcept {
    std::uint64_t r = 0;
    // The result is pinned the same way for products, so 2^32 * 2^32 gives kSaturated instead of
    // 0.
    return __builtin_mul_overflow(a, b, &r) ? kSaturated : r;
}

std::string count(std::uint64_t n) { return std::to_string(n); }

}  // namespace

std::string LimitError::hint() const {
    // setting_ is the GUC name passed as a LimitError's third argument, such as
    // nupra.max_graph_cells.
    return "A superuser can raise the bound with SET " + setting_ + " (or in postgresql.conf).";
}

// Estimates a naive classifier's cells as the sum of every parameter's value count times the
// number of hypotheses. Parameters with 3 and 5 values and 4 hypotheses give (3+5)*4 = 32; no
// parameters or no hypotheses give 0.
std::uint64_t naive_cells(const ModelDescription& d) noexcept {
    std::uint64_t values = 0;
    for (const Parameter& p : d.parameters) values = add_sat(values, values_count(p.type_));
    return mul_sat(values, d.hypotheses.size());
}

zeb::Result<void, LimitError> check_description_limits(const ModelDescription& d, const ModelLimits& limits,
                                                       const std::string& what) {
    // The checks run in this order and only the first bound exceeded is reported, so a description
    // with too many parameters is not checked for cells.
    if (d.parameters.size() > limits.max_parameters)
        return zeb::fail(LimitError(what + " has too many parameters",
                                    "It has " + count(d.parameters.size()) + " parameters; the bound is " +
                                        count(limits.max_parameters) + ".",
                                    "nupra.max_parameters"));
    if (d.hypotheses.size() > limits.max_hypotheses)
        return zeb::fail(LimitError(what + " has too many hypotheses",
                                    "It has " + count(d.hypotheses.size()) + " hypotheses; the bound is " +
                                        count(limits.max_hypotheses) + ".",
                                    "nupra.max_hypotheses"));
    // Each parameter is checked on its own, so the message can name the first one over the bound.
    for (const Parameter& p : d.parameters) {
        const std::size_t n = values_count(p.type_);
        if (n > limits.max_values_per_parameter)
            return zeb::fail(LimitError(what + " has a parameter with too many values",
                                        "Parameter " + p.name + " has " + count(n) + " values; the bound is " +
                                            count(limits.max_values_per_parameter) + ".",
                                        "nupra.max_values_per_parameter"));
    }
    // This is reached only when every count passes, but their product can still exceed the cell
    // bound.
    const std::uint64_t cells = naive_cells(d);
    if (cells > limits.max_graph_cells)
        return zeb::fail(LimitError(what + " implies graphs with too many cells",
                                    "Its " + count(d.hypotheses.size()) + " hypotheses times the " +
                                        "values of its parameters make " + count(cells) +
                                        " cells; the bound is " + count(limits.max_graph_cells) + ".",
                                    "nupra.max_graph_cells"));
    return {};
}

zeb::Result<void, LimitError> check_table_size(std::uint64_t max_variants, std::uint64_t default_max_variants,
                                               std::uint64_t hypotheses, const ModelLimits& limits) {
    // A max_variants no larger than the default always passes. A raised one is multiplied by the
    // hypotheses: 1000 variants for 50 hypotheses make 50000 cells.
    if (max_variants <= default_max_variants) return {};
    const std::uint64_t cells = mul_sat(max_variants, hypotheses);
    if (cells <= limits.max_graph_cells) return {};
    return zeb::fail(LimitError("nupra.max_variants " + count(max_variants) +
                                    " is beyond the bound on a graph's cells for this model",
                                "Tables of " + count(max_variants) + " cells for " + count(hypotheses) +
                                    " hypotheses make " + count(cells) + " cells; the bound is " +
                                    count(limits.max_graph_cells) + ".",
                                "nupra.max_graph_cells"));
}

// Counts the cells of learned data. For a naive classifier it sums the sizes of the frequency
// entries and adds one per hypothesis frequency; otherwise it sums the entries of each hypothesis
// model's data table.
std::uint64_t graph_cells(const ml::NupraModelData& data) noexcept {
    std::uint64_t cells = 0;
    if (const auto* c = data.naive()) {
        for (const auto& cell : c->frequencies().data()) cells = add_sat(cells, cell.size());
        return add_sat(cells, c->hypothesis_frequencies().size());
    }
    for (const auto& h : data.model()->hypotheses_models()) cells = add_sat(cells, h.model.data_table.entries().size());
    return cells;
}

zeb::Result<void, LimitError> check_graph_limits(const ml::NupraModelData& data, const ModelLimits& limits) {
    const std::uint64_t cells = graph_cells(data);
    if (cells <= limits.max_graph_cells) return {};
    return zeb::fail(LimitError("the graph has too many cells",
                                "It has " + count(cells) + " cells; the bound is " + count(limits.max_graph_cells) +
                                    ".",
                                "nupra.max_graph_cells"));
}

// Gives a value budget for a stored graph of at most max_graph_cells cells. For 2 parameters, 3
// hypotheses and 1000 cells, p=6 and h=7, so 1000 + 42 + (28 + 70) = 1140.
std::uint64_t graph_value_budget(const ModelDescription& d, const ModelLimits& limits) noexcept {
    // Around the cells: one array per naive cell (parameters x hypotheses)
    // or, per hypothesis, its objects and at most one dependency per
    // parameter; the value counts; a few members of the envelope.
    const std::uint64_t p = d.parameters.size() + 4;
    const std::uint64_t h = d.hypotheses.size() + 4;
    return add_sat(add_sat(limits.max_graph_cells, mul_sat(p, h)), add_sat(mul_sat(4, h), p + 64));
}

// Reports the same setting as check_graph_limits, for a stored document too large to read.
LimitError graph_too_large(const ModelLimits& limits) {
    return LimitError("the graph has too many cells",
                      "Its stored document holds more values than a graph of " + count(limits.max_graph_cells) +
                          " cells can.",
                      "nupra.max_graph_cells");
}

}  // namespace nupra
