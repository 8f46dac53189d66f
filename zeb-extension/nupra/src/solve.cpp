// The solving driver (component nupra::solve).
#include "zebx/bindings/pg.hpp"

extern "C" {
#include "access/htup_details.h"
#include "access/xact.h"
#include "funcapi.h"
#include "utils/builtins.h"
}

#include "nupra/ml/mcmc.hpp"
#include "nupra/solve.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include "nupra/graph_cache.hpp"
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
    auto loaded = storage::load_model_data(spi, catalogue, name.model, name.graph, ml::max_supported_variants);
    if (!loaded) return zeb::fail(SolveError::caused(Kind::LoadModelData, std::move(loaded).error()));
    return Solver(std::move(loaded->description), std::move(loaded->data));
}

}  // namespace

zeb::Result<zeb::RawDatum, SolveError> solution_datum(const zeb::MemoryContextAllocator& owner, std::string_view doc) {
    auto v = zeb::Varlena4B::allocate(owner, std::span(reinterpret_cast<const std::uint8_t*>(doc.data()), doc.size()));
    if (!v) return zeb::fail(SolveError::caused(Kind::AllocateSolution, std::move(v).error()));
    return reinterpret_cast<zeb::RawDatum>(v->get());
}

namespace {

// The observation argument; absent for SQL NULL.
zeb::Result<std::optional<zeb::BytesArg>, SolveError> event_argument(const zeb::ZebFunctionCallInfo& fc,
                                                                    CallCache& cache) {
    std::optional<unsigned int>& type = cache.event_type();
    if (!type) type = declared_argument_type(fc, 2);
    auto event = read_json(fc, 2, *type);
    if (!event) return zeb::fail(SolveError::caused(Kind::MissingSimpleEvent, std::move(event).error()));
    return std::move(event).value();
}

// The graph of the call: the one this expression keeps, while it holds,
// else loaded now (and kept, where the moment has a stamp). `text` is read
// before the database is: a malformed observation is refused whatever the
// model.
zeb::Result<std::shared_ptr<const Solver>, SolveError> graph_of_call(const zeb::ZebFunctionCallInfo& fc,
                                                                     CallCache& cache, const GraphName& name,
                                                                     std::string_view text) {
    // As a statement of a connection would: what this transaction wrote
    // since (a function of the same query that changed the catalogue) gets
    // a new command, so that no kept graph's stamp holds over it.
    zeb::pg_guard([] { CommandCounterIncrement(); });
    if (auto kept = cache.find(name.model, name.graph)) return kept;
    const ModelDescription unread;
    if (auto parsed = InstrumentedRecord::parse(unread, text); !parsed)
        return zeb::fail(SolveError::caused(Kind::DecodeSimpleEvent, std::move(parsed).error()));
    std::optional<StatementStamp> stamp = StatementStamp::now();
    auto spi = ZEB_TRY(connect());
    auto solver = std::make_shared<const Solver>(ZEB_TRY(load_solver(*spi, storage::Catalogue::of_call(fc), name)));
    spi->close();
    if (stamp) cache.keep(name.model, name.graph, std::move(*stamp), solver);
    return solver;
}

}  // namespace

zeb::Result<zeb::RawDatum, SolveError> solve(const zeb::ZebFunctionCallInfo& fc, bool parallel) {
    const auto caller = zeb::MemoryContextAllocator::with_context(zeb::caller_context());
    const GraphName name = ZEB_TRY(graph_arguments(fc));
    CallCache& cache = CallCache::of(fc);
    const std::optional<zeb::BytesArg> event = ZEB_TRY(event_argument(fc, cache));
    // No observation, no classification: NULL, as for any function of a
    // NULL value.
    if (!event) return fc.return_null();
    const std::string_view text = event->bytes;
    const std::shared_ptr<const Solver> solver = ZEB_TRY(graph_of_call(fc, cache, name, text));
    InstrumentedRecord record(solver->description());
    if (auto parsed = record.assign(text); !parsed)
        return zeb::fail(SolveError::caused(Kind::DecodeSimpleEvent, std::move(parsed).error()));
    std::string& doc = cache.document();
    doc.clear();
    ZEB_TRY(solver->solve(record, parallel, doc));
    return solution_datum(caller, doc);
}

// ---------------------------------------------------------------------------
// Relations

SolveView::SolveView(Solver solver, ViewCursor cursor, std::string query, bool parallel, TupleDescData* keyed)
    : solver_(std::move(solver)),
      cursor_(std::move(cursor)),
      query_(std::move(query)),
      parallel_(parallel),
      keyed_(keyed),
      // Rows fetched and classified at a time (batch_size.hpp): bounds the
      // memory of a query over a relation of any size, and gives each pool
      // task of the parallel form a run of rows long enough to outweigh its
      // trip through the pool.
      batch_size_(document_bytes(solver_.description(), solver_.data().naive() != nullptr)) {}

namespace {

// A (key, doc) record of the keyed form in the caller's memory context.
zeb::RawDatum keyed_record(TupleDesc type, std::optional<std::string_view> key, std::optional<zeb::RawDatum> doc) {
    Datum values[2] = {0, 0};
    bool nulls[2] = {!key.has_value(), !doc.has_value()};
    if (doc) values[1] = static_cast<Datum>(*doc);
    const char* key_text = key ? key->data() : nullptr;
    const int key_length = key ? static_cast<int>(key->size()) : 0;
    const zeb::MemoryContextScope in(zeb::caller_context());
    return zeb::pg_guard([&] {
        if (key_text != nullptr) values[0] = PointerGetDatum(cstring_to_text_with_len(key_text, key_length));
        return static_cast<zeb::RawDatum>(HeapTupleGetDatum(heap_form_tuple(type, values, nulls)));
    });
}

}  // namespace

std::optional<zeb::RawDatum> SolveView::next(zeb::SetCall& call) {
    auto row = next_row();
    if (!row) ok_or_report(kSolveViewName, row.error());
    if (!row.value()) return std::nullopt;
    std::optional<zeb::RawDatum> doc;
    if (row.value()->doc) {
        auto datum =
            solution_datum(zeb::MemoryContextAllocator::with_context(zeb::caller_context()), *row.value()->doc);
        if (!datum) ok_or_report(kSolveViewName, datum.error());
        doc = datum.value();
    }
    if (keyed_ != nullptr) return keyed_record(keyed_, row.value()->key, doc);
    if (!doc) return call.null_value();
    return doc;
}

zeb::Result<std::optional<SolveView::Row>, SolveError> SolveView::next_row() {
    while (position_ == batch_.documents.size()) {
        if (batch_.error) return zeb::fail(*batch_.error);
        const RowTexts& rows = texts_[current_];
        if (rows.stop == RowTexts::Stop::Extract)
            return zeb::fail(SolveError::caused(Kind::ExtractValue, *rows.extract_error));
        if (rows.last) return std::optional<Row>{};
        ZEB_TRY(refill());
    }
    const std::size_t at = position_++;
    return std::optional<Row>{Row{batch_.documents[at], rows().key(at)}};
}

zeb::Result<void, SolveError> SolveView::fetch(RowTexts& out) {
    auto spi = ZEB_TRY(connect());
    if (auto fetched = cursor_.fetch(*spi, batch_size_.rows(), keyed_ != nullptr, out); !fetched)
        return zeb::fail(
            SolveError::caused(Kind::ObtainDataset, DatasetObtainError(std::move(fetched).error(), query_)));
    spi->close();
    // The widest row's text and key.
    std::size_t widest = 0;
    for (std::size_t i = 0, begin = 0, key_begin = 0; i < out.ends.size(); ++i) {
        const std::size_t key_end = i < out.key_ends.size() ? out.key_ends[i] : key_begin;
        widest = std::max(widest, out.ends[i] - begin + key_end - key_begin);
        begin = out.ends[i];
        key_begin = key_end;
    }
    batch_size_.fetched(widest);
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

namespace {

// The keyed form's query: the relation's value and its key column (a name,
// quoted: never an expression).
zeb::Result<std::string, SolveError> keyed_query(const zeb::ZebFunctionCallInfo& fc, const std::string& relation) {
    const std::string column = ZEB_TRY(name_argument(fc, 3, Kind::MissingKeyColumn, Kind::EmptyKeyColumn));
    const char* name = column.c_str();
    const char* quoted = zeb::pg_guard([&] { return quote_identifier(name); });
    std::string q = "select value, ";
    q.append(quoted).append(" from ").append(relation).append("\n");
    return q;
}

// The result type of the keyed form, for the whole query.
TupleDesc keyed_result_type(const zeb::ZebFunctionCallInfo& fc, const zeb::SetCall& call) {
    FunctionCallInfo raw = fc.raw();
    const zeb::MemoryContextScope in(call.query_context());
    TupleDesc type = zeb::pg_guard([&]() -> TupleDesc {
        TupleDesc t = nullptr;
        if (get_call_result_type(raw, nullptr, &t) != TYPEFUNC_COMPOSITE) return nullptr;
        return BlessTupleDesc(CreateTupleDescCopy(t));
    });
    if (type == nullptr || type->natts != 2) zeb::panic("The keyed form returns no (key, doc) record");
    return type;
}

}  // namespace

zeb::Result<std::unique_ptr<SolveView>, SolveError> solve_view(const zeb::ZebFunctionCallInfo& fc,
                                                                const zeb::SetCall& call, bool parallel) {
    const GraphName name = ZEB_TRY(graph_arguments(fc));
    const std::string relation = ZEB_TRY(name_argument(fc, 2, Kind::MissingRelation, Kind::EmptyRelation));
    if (zeb::check_utf8(relation)) return zeb::fail(SolveError::relation_not_utf8(relation));
    const bool keyed = fc.nargs() > 3;
    std::string query = keyed ? ZEB_TRY(keyed_query(fc, relation)) : storage::sample_query(relation);
    TupleDesc result_type = keyed ? keyed_result_type(fc, call) : nullptr;

    auto spi = ZEB_TRY(connect());
    Solver solver = ZEB_TRY(load_solver(*spi, storage::Catalogue::of_call(fc), name));
    auto cursor = ViewCursor::open(*spi, query, call.outlives_transaction());
    if (!cursor)
        return zeb::fail(SolveError::caused(Kind::ObtainDataset, DatasetObtainError(std::move(cursor).error(), query)));
    spi->close();
    return std::make_unique<SolveView>(std::move(solver), std::move(cursor).value(), std::move(query), parallel,
                                       result_type);
}

}  // namespace nupra
