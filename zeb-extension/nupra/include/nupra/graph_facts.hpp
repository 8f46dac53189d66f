// What a user can learn about a trained graph without reading its JSON,
// free of the server: its method and structure (the parameters each
// hypothesis depends on, as rows and as Graphviz DOT text), the facts of its
// learning stored beside it, and the scores of its predictions against known
// outcomes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nupra/ml/model_data.hpp"
#include "nupra/model.hpp"

namespace nupra {

// The learning method of a graph as nupra_learn names it: "naive", "mi" or
// "mcmc".
std::string_view method_name(const ml::NupraModelData& data) noexcept;

// The parameters hypothesis `h` depends on, by position: every parameter
// for a naive graph (each weighs in on its own), the learned dependencies,
// in their order, for the dependency models.
std::vector<std::size_t> dependencies_of(const ModelDescription& d, const ml::NupraModelData& data,
                                         std::size_t h);

// The learned structure as a Graphviz digraph: one node per parameter
// (ellipse) and per hypothesis (box), labelled with its name, and an edge
// from each parameter to each hypothesis that depends on it.
std::string graph_dot(const ModelDescription& d, const ml::NupraModelData& data);

// A text as a DOT quoted string: backslashes and double quotes escaped, line
// breaks and other control characters written as \n or dropped, so that no
// name can end the string or the graph.
std::string dot_quoted(std::string_view text);

// The facts of one learning, stored as members of the graph's JSON document
// after its own ("learned_rows", "learned_at"); readers of the document
// ignore them, and graphs stored before they existed lack them.
inline constexpr std::string_view kLearnedRowsMember = "learned_rows";
inline constexpr std::string_view kLearnedAtMember = "learned_at";

// `doc` (a JSON object) with both facts added as its last members.
// `learned_at` is a server timestamp: microseconds since 2000-01-01 00:00 UTC.
std::string with_learning_facts(std::string doc, std::uint64_t rows, std::int64_t learned_at);

// A server timestamp as ISO 8601 in UTC: "2026-12-13T17:50:01.123456Z".
std::string iso8601_utc(std::int64_t server_timestamp);

// The stored facts read back, as with_learning_facts writes them: a count
// of rows in plain decimal digits within the signed 64-bit range, a time in
// iso8601_utc's form (back to a server timestamp). Anything else, which only
// a document written by hand can hold, gives nothing.
std::optional<std::int64_t> learned_rows_from_text(std::string_view text);
std::optional<std::int64_t> server_timestamp_from_iso8601(std::string_view text);

// The scores of one hypothesis's predictions against the known outcomes:
// the rows counted, the share predicted right when a probability of at least
// 0.5 counts as true, the mean squared difference of probability and outcome
// (Brier score), and the mean negative log-likelihood of the outcomes, each
// probability clipped to [eps, 1 - eps] with eps the double's machine epsilon
// (log loss).
class HypothesisScore {
public:
    void add(bool outcome, double probability) noexcept;
    std::uint64_t rows() const noexcept { return rows_; }
    // Nothing when no row was counted.
    std::optional<double> accuracy() const noexcept;
    std::optional<double> brier_score() const noexcept;
    std::optional<double> log_loss() const noexcept;

private:
    std::uint64_t rows_ = 0;
    std::uint64_t right_ = 0;
    double squared_ = 0.0;
    double log_loss_ = 0.0;
};

}  // namespace nupra
