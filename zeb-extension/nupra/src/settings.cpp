// The settings of the bounds on a model's size (component nupra::settings).
#include "zebx/bindings/pg.hpp"

extern "C" {
#include "utils/guc.h"
}

#include <climits>

#include "nupra/settings.hpp"
#include "zebx/bindings/guard.hpp"

namespace nupra::settings {
namespace {

// These are the backing variables of the GUCs. They start at the ModelLimits defaults, which
// define_bound takes as boot values, and PostgreSQL writes into them when a setting changes.
int g_max_parameters = static_cast<int>(ModelLimits::kDefaultParameters);
int g_max_hypotheses = static_cast<int>(ModelLimits::kDefaultHypotheses);
int g_max_values = static_cast<int>(ModelLimits::kDefaultValuesPerParameter);
int g_max_graph_cells = static_cast<int>(ModelLimits::kDefaultGraphCells);

void define_bound(const char* name, const char* description, int* value) {
    // The boot value is read before registering, because DefineCustomIntVariable writes *value
    // itself.
    const int boot = *value;
    zeb::pg_guard([&] {
        // Each bound ranges from 1 to INT_MAX and can be changed only by superusers (PGC_SUSET).
        DefineCustomIntVariable(name, description, nullptr, value, boot, 1, INT_MAX, PGC_SUSET, 0, nullptr,
                                nullptr, nullptr);
    });
}

}  // namespace

void define() {
    define_bound("nupra.max_parameters", "The most parameters a model description may declare.",
                 &g_max_parameters);
    define_bound("nupra.max_hypotheses", "The most hypotheses a model description may declare.",
                 &g_max_hypotheses);
    define_bound("nupra.max_values_per_parameter",
                 "The most values one parameter of a model description may take.", &g_max_values);
    define_bound("nupra.max_graph_cells",
                 "The most cells the tables of one learned graph may hold (for a description, its hypotheses "
                 "times the values of its parameters).",
                 &g_max_graph_cells);
}

// Copies the current settings into a ModelLimits. The GUC range keeps each value at least 1, so
// the casts to uint64 see no negatives.
ModelLimits model_limits() {
    ModelLimits l;
    l.max_parameters = static_cast<std::uint64_t>(g_max_parameters);
    l.max_hypotheses = static_cast<std::uint64_t>(g_max_hypotheses);
    l.max_values_per_parameter = static_cast<std::uint64_t>(g_max_values);
    l.max_graph_cells = static_cast<std::uint64_t>(g_max_graph_cells);
    return l;
}

}  // namespace nupra::settings
