// The learning driver's server-free parts: its error value, the reading of
// its two numeric settings and the text form of a matrix in its logs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nbc/array2.hpp"
#include "nupra/storage_error.hpp"
#include "zebx/pure/error.hpp"

namespace nupra::learn {

using storage::Cause;
using storage::share;

class LearnError final : public zeb::Error {
public:
    enum class Kind {
        SpiConnect,             // cause: SPI error
        LoadModelData,          // cause: catalogue error
        LoadModelDescription,   // cause: catalogue error
        ReadSamples,            // cause: catalogue error
        SaveModelData,          // cause: catalogue error
        MissingModel,           // cause: argument error
        EmptyModel,
        MissingGraph,           // cause: argument error
        EmptyGraph,
        MissingModelType,       // cause: argument error
        EmptyModelType,
        MissingRelation,        // cause: argument error
        EmptyRelation,
        UnknownModelType,       // the text given
        MissingIterationCount,  // cause: argument error
        RelationNotUtf8,        // the text given
        EmptyIterationCount,
        InitNaive,              // cause: classifier error
        ExtractValue,           // cause: SPI error
        CalculateProbability,   // cause: calculator error
        DecodeRecord,           // record index; cause: JSON error
        ProcessRecord,          // record index; cause: classifier error
        LearnModel,             // cause: model error (or settings error of the search)
        InitMi,                 // cause: calculator initialisation error
        NegativeIterationCount,  // the count given
        MethodOfGraph,          // re-learning with another method (method_of_graph)
    };

    explicit LearnError(Kind kind, Cause cause = nullptr) : kind_(kind), cause_(std::move(cause)) {}
    static LearnError with_text(Kind kind, std::string text) {
        LearnError e(kind);
        e.text_ = std::move(text);
        return e;
    }
    static LearnError at_record(Kind kind, std::uint64_t index, Cause cause) {
        LearnError e(kind, std::move(cause));
        e.index_ = index;
        return e;
    }

    // nupra_learn_again given `given` for a graph learned with `learned`.
    static LearnError method_of_graph(std::string given, std::string learned, std::string model, std::string graph) {
        LearnError e(Kind::MethodOfGraph);
        e.parts_ = {std::move(given), std::move(learned), std::move(model), std::move(graph)};
        return e;
    }
    Kind kind() const noexcept { return kind_; }
    std::uint64_t index() const noexcept { return index_; }
    std::string message() const override;
    const zeb::Error* cause() const noexcept override { return cause_.get(); }
    // The code the server would give the same situation; the kinds that
    // wrap another error take its code, and a failure that no input causes
    // is an internal fault (38000).
    int sqlstate() const noexcept override;
    std::string detail() const override;
    std::string hint() const override;

private:
    Kind kind_;
    std::uint64_t index_ = 0;
    std::string text_;
    // The given method, the graph's, the model and the graph (MethodOfGraph).
    std::vector<std::string> parts_;
    Cause cause_;
    const std::string& part(std::size_t i) const { return parts_.at(i); }
};

// A setting's text as an unsigned number: digits with at most one leading
// "+"; anything else (empty, a sign alone, a minus, any other character, an
// overflow, text that is not UTF-8) gives nothing.
std::optional<std::uint64_t> parse_setting(std::string_view text);

// The table in the logs' form: a header row "| |h0|h1|", a rule "|-|-|-|",
// then per row "|x{i}|" and the values with 4 decimals, separated by "| ".
std::string display_matrix(const nbc::Array2<double>& m);

// "[2, 3, 5]"
std::string display_counts(const std::vector<std::size_t>& counts);

}  // namespace nupra::learn
