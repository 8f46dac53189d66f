// The record interface through which the learning core reads one sample.
// Implemented by the model description's InstrumentedRecord (model.hpp);
// the learning core never sees JSON or SQL.
#pragma once

#include <cstddef>
#include <optional>

namespace nupra {

class Record {
public:
    virtual ~Record() = default;
    // Truth value of hypothesis `id` (0-based) in this record, or nothing when
    // the record carries no boolean value for it.
    virtual std::optional<bool> get_hypothesis(std::size_t id) const = 0;
    // Value index (0-based, within the parameter's domain) of parameter `id`,
    // or nothing when the record has no usable value for it.
    virtual std::optional<std::size_t> parameter_value(std::size_t id) const = 0;
};

}  // namespace nupra
