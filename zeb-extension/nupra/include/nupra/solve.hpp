// The solving driver: classifies one observation given as an argument
// (nupra_solve, nupra_solve_mt) or every row of a relation, one result per
// call of a set-returning query (nupra_solve_view, nupra_solve_view_mt).
//
// Everything here runs on the backend thread; only the classification of
// observations (parsing their JSON text and predicting) runs in pool tasks.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "nupra/batch_size.hpp"
#include "nupra/solution.hpp"
#include "nupra/storage.hpp"
#include "nupra/view_cursor.hpp"
#include "zebx/bindings/fcinfo.hpp"
#include "zebx/bindings/srf.hpp"
#include "zebx/pure/result.hpp"

namespace zeb {
class MemoryContextAllocator;
}

extern "C" {
struct TupleDescData;
}

namespace nupra {

// A result document as a json value owned by `owner`.
zeb::Result<zeb::RawDatum, SolveError> solution_datum(const zeb::MemoryContextAllocator& owner, std::string_view doc);

// nupra_solve(model, graph, simple_event): the result document of the
// observation, allocated in the caller's memory context.
zeb::Result<zeb::RawDatum, SolveError> solve(const zeb::ZebFunctionCallInfo& fc, bool parallel);

// The prefix of the view functions' reports (nupra_solve_view_mt's too).
inline constexpr std::string_view kSolveViewName = "nupra_solve_view";

// The state of one nupra_solve_view query, from its first call to its last:
// the loaded graph, the cursor over the relation's rows and the results of
// the batch being returned. It holds no SPI connection between calls.
class SolveView final : public zeb::SetReturningState {
public:
    // `keyed`: the result type of the form with a key column, (key text, doc
    // json), whose query gives the key as its second column; null for the
    // form that returns documents alone.
    SolveView(Solver solver, ViewCursor cursor, std::string query, bool parallel, TupleDescData* keyed);

    // One row's result: its document (absent for a NULL value) and, in the
    // keyed form, its key (absent for a NULL key). Valid until the next call.
    struct Row {
        std::optional<std::string_view> doc;
        std::optional<std::string_view> key;
    };

    // The next row's result, nothing at the end of rows, or the error of the
    // row. A server error of the relation query leaves as ServerError.
    zeb::Result<std::optional<Row>, SolveError> next_row();

    // The next row's result as a value of the call (json, or a (key, doc)
    // record in the keyed form), nothing at the end; the error of a row is
    // reported with the prefix of nupra_solve_view.
    std::optional<zeb::RawDatum> next(zeb::SetCall& call) override;
    // Closes the cursor (a server call; not while the transaction aborts).
    void close() override { cursor_.close(); }

private:
    // The next batch of rows and its results. The sequential form fetches
    // and classifies it now. The parallel form takes the batch the pool has
    // been classifying, fetches the one after it while the pool finishes,
    // then starts classifying that one, so that the pool classifies while
    // this thread fetches and returns rows.
    zeb::Result<void, SolveError> refill();
    zeb::Result<void, SolveError> refill_parallel();
    // Fetches the next batch of rows' texts into `out`.
    zeb::Result<void, SolveError> fetch(RowTexts& out);
    // The parallel form's fetch of the batch after the one being classified.
    // When the server fails the fetch and the batch being classified has a
    // failing row, that row's error is reported in place of the server's
    // (the sequential form would not have fetched); a cancel never is.
    zeb::Result<void, SolveError> fetch_ahead();

    // The batch whose results are returned (in the parallel form, the batch
    // being classified, until its results are taken), and the other one.
    RowTexts& rows() noexcept { return texts_[current_]; }
    RowTexts& next_rows() noexcept { return texts_[1 - current_]; }

    Solver solver_;
    ViewCursor cursor_;
    std::string query_;
    bool parallel_;
    TupleDescData* keyed_;
    BatchSize batch_size_;
    // Two batches of texts, swapped by index (a batch being classified
    // stays where it is: the pool reads it in place).
    RowTexts texts_[2];
    std::size_t current_ = 0;
    BatchOutcome batch_;
    std::size_t position_ = 0;
    // The parallel form: the batch being classified (declared after the
    // texts it reads, so that it is waited for before they go).
    BackgroundBatch background_;
};

// The first call of nupra_solve_view(model, graph, relation [, key_column]):
// reads the arguments, loads the graph and opens the cursor over the
// relation (one that survives the commit when the query is read through a
// cursor WITH HOLD).
zeb::Result<std::unique_ptr<SolveView>, SolveError> solve_view(const zeb::ZebFunctionCallInfo& fc,
                                                                const zeb::SetCall& call, bool parallel);

}  // namespace nupra
