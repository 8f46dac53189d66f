// Loaded graphs kept for the rows of one statement: nupra_solve called once
// per row loads its graph at the first row and classifies the others with
// it, instead of reading and decoding the catalogue at every row.
//
// A kept graph is used only while nothing it was read from can have changed
// for the caller. Its stamp records, at loading:
//   - the local transaction and its current command: never kept across
//     transactions, nor across a write of the session (the next statement
//     after a write runs under a new command, also where it fetches from a
//     cursor opened before);
//   - the active snapshot (xmin, xmax, command id and the transactions in
//     progress): another statement, or a PL/pgSQL statement after a write
//     or after another session's commit, sees another snapshot;
//   - the current user: rights and row security may differ;
//   - the catalogue generation of this process, which every write of the
//     library to its catalogue and every (sub)transaction abort advance: a
//     graph learned or dropped within the same statement is seen.
// Without an active snapshot nothing is kept.
//
// The cache hangs on the calling expression's function lookup record
// (fn_extra), so that it lives as long as the expression and no longer, and
// is released with the record's memory context. Backend thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nupra/solution.hpp"
#include "zebx/bindings/fcinfo.hpp"

namespace nupra {

// Advances the catalogue generation: called after every write of the
// library to its catalogue.
void catalogue_changed() noexcept;

// What a loaded graph's validity depends on.
class StatementStamp {
public:
    // The stamp of the current moment; absent without an active snapshot.
    static std::optional<StatementStamp> now();
    // Whether the current moment has this stamp (allocates nothing: it runs
    // at every row).
    bool holds_now() const noexcept;

private:
    std::uint32_t local_transaction_ = 0;
    std::uint32_t transaction_command_ = 0;
    std::uint32_t user_ = 0;
    std::uint64_t generation_ = 0;
    std::uint32_t xmin_ = 0;
    std::uint32_t xmax_ = 0;
    std::uint32_t command_ = 0;
    bool suboverflowed_ = false;
    std::vector<std::uint32_t> in_progress_;
    std::vector<std::uint32_t> sub_in_progress_;
};

// The graphs of one calling expression and the declared type of its
// observation argument.
class CallCache {
public:
    // The cache of this call's expression, made at its first call.
    static CallCache& of(const zeb::ZebFunctionCallInfo& fc);

    // The graph kept for (model, graph) if its stamp still holds.
    std::shared_ptr<const Solver> find(std::string_view model, std::string_view graph);
    // Keeps a graph loaded under `stamp` (the least recently used one goes
    // when the cache is full).
    void keep(const std::string& model, const std::string& graph, StatementStamp stamp,
              std::shared_ptr<const Solver> solver);

    // The type of the observation argument, once looked up.
    std::optional<unsigned int>& event_type() noexcept { return event_type_; }
    // A buffer for the rows' result documents, reused from row to row.
    std::string& document() noexcept { return document_; }

private:
    struct Entry {
        std::string model;
        std::string graph;
        StatementStamp stamp;
        std::shared_ptr<const Solver> solver;
    };
    // Few: a query that solves with many graphs row after row reloads, as
    // it did before; a graph may be large.
    static constexpr std::size_t kMaxGraphs = 4;
    std::vector<Entry> entries_;
    std::optional<unsigned int> event_type_;
    std::string document_;
};

}  // namespace nupra
