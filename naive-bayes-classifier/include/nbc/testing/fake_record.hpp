// A record given directly by its hypothesis outcomes and parameter value
// indexes (nothing = absent), for the learning core's unit tests.
#pragma once

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "nupra/record.hpp"

namespace nbc::testing {

struct FakeRecord : nupra::Record {
    std::vector<std::optional<bool>> hypotheses;
    std::vector<std::optional<std::size_t>> values;

    FakeRecord(std::vector<std::optional<bool>> h, std::vector<std::optional<std::size_t>> v)
        : hypotheses(std::move(h)), values(std::move(v)) {}
    std::optional<bool> get_hypothesis(std::size_t id) const override {
        return id < hypotheses.size() ? hypotheses[id] : std::nullopt;
    }
    std::optional<std::size_t> parameter_value(std::size_t id) const override {
        return id < values.size() ? values[id] : std::nullopt;
    }
};

// The same with the value indexes first.
struct ValuesFirstRecord : FakeRecord {
    ValuesFirstRecord(std::vector<std::optional<std::size_t>> v, std::vector<std::optional<bool>> h)
        : FakeRecord(std::move(h), std::move(v)) {}
};

}  // namespace nbc::testing
