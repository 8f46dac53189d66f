/*
 * Converts a table of frequency counts into a table of probabilities, entry by entry.
 */
#include "nupra/ml/data_table.hpp"

namespace nupra::ml {

DataTable<FloatProbability> build_table(const DataTable<Frequency>& table) {
    return table.map([](const Frequency& f) { return FloatProbability::from_frequency(f); });
}

}  // namespace nupra::ml
