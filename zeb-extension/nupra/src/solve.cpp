// The solving driver (component nupra::solve).
#include "zebx/bindings/pg.hpp"

#include "nupra/solve.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include "nupra/learn.hpp"
#include "nupra/plpgsql_interface.hpp"
#include "nupra/spi_helper.hpp"
#include "zebx/bindings/guard.hpp"
#include "zebx/bindings/memory.hpp"
#include "zebx/pure/panic.hpp"
#include "zebx/pure/quote.hpp"
#include "zebx/pure/utf8.hpp"

namespace nupra {

namespace {

using Kind = SolveError::Kind;

// Rows fetched and classified at a time: bounds the memory of a query over a
// relation of any size, and gives each pool task of the parallel form a run
// of rows long enough to outweigh its trip through the pool. The first batch
// is small and each next one twice as long, so that a query that wants only
// a few rows (LIMIT 1) classifies only a few.
constexpr std::size_t kFirstBatchRows = 64;
constexpr std::size_t kBatchRows = 4096;

// A name argument: unreadable gives `missing`, SQL NULL gives `empty`.
zeb::Result<std::string, SolveError> name_argument(const zeb::ZebFunctionCallInfo& fc, std::size_t index,
                                                   Kind missing, Kind empty) {
    auto r = read_name(fc, index);
    if (!r) return zeb::fail(SolveError::caused(missing, std::move(r).error()));
    if (!r.value()) return zeb::fail(SolveError(empty));
    return std::move(*r.value());
}

struct GraphName {
    std::string model;
    std::string graph;
};

zeb::Result<GraphName, SolveError> graph_arguments(const zeb::ZebFunctionCallInfo& fc) {
    GraphName g;
    g.model = ZEB_TRY(name_argument(fc, 0, Kind::MissingModel, Kind::EmptyModel));
    g.graph = ZEB_TRY(name_argument(fc, 1, Kind::MissingGraph, Kind::EmptyGraph));
    return g;
}

zeb::Result<std::unique_ptr<zeb::spi::SpiContext>, SolveError> connect() {
    auto spi = storage::spi_start();
    if (!spi) return zeb::fail(SolveError::caused(Kind::SpiConnect, std::move(spi).error()));
    return std::move(spi).value();
}

zeb::Result<Solver, SolveError> load_solver(zeb::spi::SpiContext& spi, const storage::Catalogue& catalogue,
                                            const GraphName& name) {
    auto loaded = storage::load_model_data(spi, catalogue, name.model, name.graph, learn::max_variants());
    if (!loaded) return zeb::fail(SolveError::caused(Kind::LoadModelData, std::move(loaded).error()));
    return Solver(std::move(loaded->description), std::move(loaded->data));
}

}  // namespace

zeb::Result<zeb::RawDatum, SolveError> solution_datum(const zeb::MemoryContextAllocator& owner, std::string_view doc) {
    auto v = zeb::Varlena4B::allocate(owner, std::span(reinterpret_cast<const std::uint8_t*>(doc.data()), doc.size()));
    if (!v) return zeb::fail(SolveError::caused(Kind::AllocateSolution, std::move(v).error()));
    return reinterpret_cast<zeb::RawDatum>(v->get());
}

zeb::Result<zeb::RawDatum, SolveError> solve(const zeb::ZebFunctionCallInfo& fc, bool parallel) {
    const auto caller = zeb::MemoryContextAllocator::with_context(zeb::caller_context());
    const GraphName name = ZEB_TRY(graph_arguments(fc));
    auto event = fc.getarg_bytes(2);
    if (!event) return zeb::fail(SolveError::caused(Kind::MissingSimpleEvent, std::move(event).error()));
    if (!event.value()) return zeb::fail(SolveError(Kind::EmptySimpleEvent));
    const std::string_view text = event.value()->bytes;
    // The observation is read before the database is: a malformed one is
    // refused whatever the model.
    const ModelDescription unread;
    if (auto parsed = InstrumentedRecord::parse(unread, text); !parsed)
        return zeb::fail(SolveError::caused(Kind::DecodeSimpleEvent, std::move(parsed).error()));

    std::string doc;
    {
        auto spi = ZEB_TRY(connect());
        const Solver solver = ZEB_TRY(load_solver(*spi, storage::Catalogue::of_call(fc), name));
        spi->close();
        InstrumentedRecord record(solver.description());
        if (auto parsed = record.assign(text); !parsed) zeb::panic("The observation was read once already");
        doc = ZEB_TRY(solver.solve(record, parallel));
    }
    return solution_datum(caller, doc);
}

// ---------------------------------------------------------------------------
// Relations

SolveView::SolveView(Solver solver, ViewCursor cursor, std::string query, bool parallel)
    : solver_(std::move(solver)),
      cursor_(std::move(cursor)),
      query_(std::move(query)),
      parallel_(parallel),
      batch_rows_(kFirstBatchRows) {}

std::optional<zeb::RawDatum> SolveView::next(zeb::SetCall&) {
    auto doc = next_document();
    if (!doc) ok_or_report(kSolveViewName, doc.error());
    if (!doc.value()) return std::nullopt;
    auto datum = solution_datum(zeb::MemoryContextAllocator::with_context(zeb::caller_context()), *doc.value());
    if (!datum) ok_or_report(kSolveViewName, datum.error());
    return datum.value();
}

zeb::Result<std::optional<std::string_view>, SolveError> SolveView::next_document() {
    while (position_ == batch_.documents.size()) {
        if (batch_.error) return zeb::fail(*batch_.error);
        const RowTexts& rows = texts_[current_];
        switch (rows.stop) {
            case RowTexts::Stop::Null:
                zeb::panic("Column is specified in command: " + zeb::quote_name(query_));
            case RowTexts::Stop::Extract:
                return zeb::fail(SolveError::caused(Kind::ExtractValue, *rows.extract_error));
            case RowTexts::Stop::None:
                break;
        }
        if (rows.last) return std::optional<std::string_view>{};
        ZEB_TRY(refill());
    }
    return std::optional<std::string_view>{batch_.documents[position_++]};
}

zeb::Result<void, SolveError> SolveView::fetch(RowTexts& out) {
    auto spi = ZEB_TRY(connect());
    if (auto fetched = cursor_.fetch(*spi, batch_rows_, out); !fetched)
        return zeb::fail(
            SolveError::caused(Kind::ObtainDataset, DatasetObtainError(std::move(fetched).error(), query_)));
    spi->close();
    batch_rows_ = std::min(batch_rows_ * 2, kBatchRows);
    return {};
}

zeb::Result<void, SolveError> SolveView::refill() {
    position_ = 0;
    if (parallel_) return refill_parallel();
    ZEB_TRY(fetch(rows()));
    batch_ = classify_rows(solver_, rows().views(), false, [] { spi_helper::check_interrupts(); });
    return {};
}

zeb::Result<void, SolveError> SolveView::refill_parallel() {
    if (background_.running()) {
        current_ = 1 - current_;
    } else {
        ZEB_TRY(fetch(rows()));
        background_.start(solver_, rows().views());
    }
    // Only after a batch that ends without a stop: the sequential form would
    // not read further either.
    const bool more = rows().stop == RowTexts::Stop::None && !rows().last;
    if (more) ZEB_TRY(fetch_ahead());
    batch_ = background_.wait();
    if (more && !batch_.error) background_.start(solver_, next_rows().views());
    return {};
}

zeb::Result<void, SolveError> SolveView::fetch_ahead() {
    std::exception_ptr thrown;
    auto fetched = [&]() -> zeb::Result<void, SolveError> {
        try {
            return fetch(next_rows());
        } catch (const zeb::ServerError& e) {
            // A cancel (pg_cancel_backend, statement_timeout) ends the
            // statement now, whatever the batch being classified holds.
            if (e.sqlerrcode() == ERRCODE_QUERY_CANCELED) throw;
            thrown = std::current_exception();
            return {};
        } catch (...) {
            thrown = std::current_exception();
            return {};
        }
    }();
    if (fetched && !thrown) return {};
    // The sequential form would have met a failing row of the batch being
    // classified before fetching this one: that row's error comes first.
    // It ends the statement now, without the rows of that batch before it:
    // once the server has failed a query, the transaction must end, and no
    // more rows may be returned.
    BatchOutcome earlier = background_.join();
    if (earlier.error) return zeb::fail(std::move(*earlier.error));
    if (thrown) std::rethrow_exception(thrown);
    return fetched;
}

zeb::Result<std::unique_ptr<SolveView>, SolveError> solve_view(const zeb::ZebFunctionCallInfo& fc,
                                                                const zeb::SetCall& call, bool parallel) {
    const GraphName name = ZEB_TRY(graph_arguments(fc));
    const std::string relation = ZEB_TRY(name_argument(fc, 2, Kind::MissingRelation, Kind::EmptyRelation));
    if (zeb::check_utf8(relation)) return zeb::fail(SolveError::relation_not_utf8(relation));

    auto spi = ZEB_TRY(connect());
    Solver solver = ZEB_TRY(load_solver(*spi, storage::Catalogue::of_call(fc), name));
    std::string query = storage::sample_query(relation);
    auto cursor = ViewCursor::open(*spi, query, call.outlives_transaction());
    if (!cursor)
        return zeb::fail(SolveError::caused(Kind::ObtainDataset, DatasetObtainError(std::move(cursor).error(), query)));
    spi->close();
    return std::make_unique<SolveView>(std::move(solver), std::move(cursor).value(), std::move(query), parallel);
}

}  // namespace nupra
