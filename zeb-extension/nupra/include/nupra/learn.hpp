// The learning driver: the bodies of nupra_learn, nupra_learn_mt and
// nupra_learn_again. It reads the arguments and the two settings, loads the
// model's description, reads the samples of a relation in bounded batches,
// trains the chosen model kind and stores it under the graph name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "nupra/learn_error.hpp"
#include "zebx/bindings/fcinfo.hpp"
#include "zebx/pure/result.hpp"

namespace nupra::learn {

// Learns with the "naive", "mi" or "mcmc" method; `multi_threaded` spreads
// the naive counting of the rows over the pool.
zeb::Result<void, LearnError> learn(const zeb::ZebFunctionCallInfo& fc, bool multi_threaded);

// Continues the search of a stored "mcmc" graph on the samples and stores
// the result under the same name; returns its mean best score.
zeb::Result<double, LearnError> learn_again(const zeb::ZebFunctionCallInfo& fc);

// A setting read as an unsigned number (see parse_setting); nothing when it
// is unset or unusable.
std::optional<std::uint64_t> load_value(const std::string& setting);

// "nupra.max_variants", or its default when unset or unusable.
std::uint64_t max_variants();

}  // namespace nupra::learn
