// Judging and reading a trained graph (component nupra): nupra_evaluate,
// nupra_graph_info and nupra_graph_dot. Each loads the graph once, does its
// work in its first call, and returns its rows from memory: no connection
// stays open between calls.
#include "zebx/bindings/pg.hpp"

extern "C" {
#include "catalog/pg_type.h"
#include "access/htup_details.h"
#include "funcapi.h"
#include "utils/array.h"
#include "utils/timestamp.h"
}

#include <functional>
#include <span>

#include "nupra/ml/mcmc.hpp"
#include "nupra/graph_facts.hpp"
#include "nupra/learn.hpp"
#include "nupra/learn_error.hpp"
#include "nupra/observation.hpp"
#include "nupra/plpgsql_interface.hpp"
#include "nupra/solution.hpp"
#include "nupra/spi_helper.hpp"
#include "nupra/storage.hpp"
#include "zebx/bindings/entry.hpp"
#include "zebx/bindings/guard.hpp"
#include "zebx/bindings/memory.hpp"
#include "zebx/bindings/srf.hpp"
#include "zebx/pure/panic.hpp"
#include "zebx/pure/utf8.hpp"

namespace nupra {
namespace {

using Kind = SolveError::Kind;
using storage::share;
using zeb::fail;

// Rows fetched per cursor call while scoring, so evaluation holds one batch of sample texts at a
// time, whatever the relation's size.
constexpr std::size_t kBatchRows = 4096;

// ------------------------------------------------------------ arguments and loading

zeb::Result<std::string, SolveError> name_argument(const zeb::ZebFunctionCallInfo& fc, std::size_t index,
                                                   Kind missing, Kind empty) {
    // A failed read becomes `missing`, with the read error kept as its cause; a read that succeeds
    // but yields no name becomes `empty`. Each argument position thus reports its own pair of
    // kinds.
    auto r = read_name(fc, index);
    if (!r) return fail(SolveError::caused(missing, std::move(r).error()));
    if (!r.value()) return fail(SolveError(empty));
    return std::move(*r.value());
}

// The model and graph names that identify a stored graph, plus the catalogue taken from the call;
// all three SQL functions start from this.
struct Graph {
    std::string model;
    std::string graph;
    storage::Catalogue catalogue;
};

// Arguments are read in order, so a bad model name is reported before the graph name is looked at.
zeb::Result<Graph, SolveError> graph_arguments(const zeb::ZebFunctionCallInfo& fc) {
    std::string model = ZEB_TRY(name_argument(fc, 0, Kind::MissingModel, Kind::EmptyModel));
    std::string graph = ZEB_TRY(name_argument(fc, 1, Kind::MissingGraph, Kind::EmptyGraph));
    return Graph{std::move(model), std::move(graph), storage::Catalogue::of_call(fc)};
}

zeb::Result<std::unique_ptr<zeb::spi::SpiContext>, SolveError> connect() {
    auto spi = storage::spi_start();
    if (!spi) return fail(SolveError::caused(Kind::SpiConnect, std::move(spi).error()));
    return std::move(spi).value();
}

// Loads the description and trained data of one graph, bounded by ml::max_supported_variants
// rather than by a user setting; a failure becomes LoadModelData with its cause.
zeb::Result<storage::LoadedModel, SolveError> load(zeb::spi::SpiContext& spi, const Graph& g) {
    auto loaded = storage::load_model_data(spi, g.catalogue, g.model, g.graph, ml::max_supported_variants);
    if (!loaded) return fail(SolveError::caused(Kind::LoadModelData, std::move(loaded).error()));
    return std::move(loaded).value();
}

// A failed result goes to ok_or_report under the SQL function's name; the value is taken only
// after that.
template <class T, class E>
T reported(std::string_view sql_name, zeb::Result<T, E> r) {
    if (!r) ok_or_report(sql_name, r.error());
    return std::move(r).value();
}

// ------------------------------------------------------------ result rows

// The rows of a function declared RETURNS TABLE: its row type, described
// once per query in the query's memory.
class RowType {
public:
    // The row type is built and blessed in the query's memory, so it outlives each per-row call
    // that uses it. A function not declared with a composite result makes get_call_result_type
    // answer otherwise, and the constructor panics.
    RowType(const zeb::ZebFunctionCallInfo& fc, const zeb::SetCall& call) {
        FunctionCallInfo raw = fc.raw();
        const zeb::MemoryContextScope in_query(call.query_context());
        desc_ = zeb::pg_guard([&]() -> TupleDesc {
            TupleDesc d = nullptr;
            if (get_call_result_type(raw, nullptr, &d) != TYPEFUNC_COMPOSITE) return nullptr;
            return BlessTupleDesc(d);
        });
        if (desc_ == nullptr) zeb::panic("The function is not declared to return rows");
    }

    // One row in the caller's memory; `values[i]` absent is NULL.
    zeb::RawDatum row(std::span<const std::optional<Datum>> values) const {
        // The number of values must match the declared columns; only the count is checked, not the
        // types or their order.
        if (static_cast<std::size_t>(desc_->natts) != values.size()) zeb::panic("The row type has other columns");
        std::vector<Datum> datums(values.size());
        // Nulls run parallel to datums: an absent value stores Datum 0 with its null flag set, so
        // heap_form_tuple ignores the placeholder.
        const std::unique_ptr<bool[]> nulls(new bool[values.size()]);
        for (std::size_t i = 0; i < values.size(); ++i) {
            datums[i] = values[i].value_or(Datum(0));
            nulls[i] = !values[i].has_value();
        }
        const TupleDesc desc = desc_;
        Datum* d = datums.data();
        bool* n = nulls.get();
        // The tuple is formed in the caller's memory, not the query's, because it is the value
        // returned for this call.
        const zeb::MemoryContextScope in_caller(zeb::caller_context());
        return zeb::pg_guard([&] { return static_cast<zeb::RawDatum>(HeapTupleGetDatum(heap_form_tuple(desc, d, n))); });
    }

private:
    TupleDesc desc_ = nullptr;
};

Datum text_value(std::string_view s) { return static_cast<Datum>(zeb::text_datum(zeb::caller_context(), s)); }

Datum float8_value(double v) { return Float8GetDatum(v); }

// A text[] of `items` in the caller's memory.
Datum text_array(const std::vector<std::string>& items) {
    // Each element is first made a text datum, then construct_array packs them as variable-length
    // text (-1, not by value, int alignment). For example {"a","b"} gives a two-element text[]; an
    // empty vector gives an empty array.
    std::vector<Datum> elements;
    elements.reserve(items.size());
    for (const std::string& s : items) elements.push_back(text_value(s));
    Datum* e = elements.data();
    const int n = static_cast<int>(elements.size());
    const zeb::MemoryContextScope in_caller(zeb::caller_context());
    return zeb::pg_guard([&] { return PointerGetDatum(construct_array(e, n, TEXTOID, -1, false, TYPALIGN_INT)); });
}

// The rows of a query made in its first call.
class PreparedRows final : public zeb::SetReturningState {
public:
    using MakeRow = std::function<zeb::RawDatum(const RowType&, std::size_t)>;
    // The row count is fixed when the state is made in the first call. Each next() builds row
    // `next_` through `make_` and advances. Once `count_` rows are given it returns nullopt,
    // ending the set; a count of 0 ends it at once.
    PreparedRows(RowType type, std::size_t count, MakeRow make) : type_(type), count_(count), make_(std::move(make)) {}
    std::optional<zeb::RawDatum> next(zeb::SetCall&) override {
        if (next_ == count_) return std::nullopt;
        return make_(type_, next_++);
    }

private:
    RowType type_;
    std::size_t count_;
    MakeRow make_;
    std::size_t next_ = 0;
};

// ------------------------------------------------------------ nupra_graph_info

struct GraphInfo {
    // The loaded graph and its learning facts, kept together so each row can read both.
    storage::LoadedModel loaded;
    storage::LearningFacts facts;
};

// The connection is closed only after both the model and its learning facts are read; either
// failure returns first.
zeb::Result<GraphInfo, SolveError> graph_info(const zeb::ZebFunctionCallInfo& fc) {
    const Graph g = ZEB_TRY(graph_arguments(fc));
    auto spi = ZEB_TRY(connect());
    storage::LoadedModel loaded = ZEB_TRY(load(*spi, g));
    auto facts = storage::load_learning_facts(*spi, g.catalogue, g.model, g.graph);
    if (!facts) return fail(SolveError::caused(Kind::LoadModelData, std::move(facts).error()));
    spi->close();
    return GraphInfo{std::move(loaded), std::move(facts).value()};
}

std::unique_ptr<zeb::SetReturningState> graph_info_rows(const zeb::ZebFunctionCallInfo& fc, const zeb::SetCall& call) {
    RowType type(fc, call);
    // `info` is held by a shared_ptr so the row builder, stored in a std::function across calls,
    // keeps it alive.
    auto info = std::make_shared<GraphInfo>(reported("nupra_graph_info", graph_info(fc)));
    // One row per hypothesis of the description.
    const std::size_t count = info->loaded.description.hypotheses.size();
    return std::make_unique<PreparedRows>(type, count, [info](const RowType& t, std::size_t h) {
        const ModelDescription& d = info->loaded.description;
        std::vector<std::string> dependencies;
        // Dependencies are listed by parameter name; for a naive graph dependencies_of gives every
        // parameter.
        for (std::size_t p : dependencies_of(d, info->loaded.data, h)) dependencies.push_back(d.parameters[p].name);
        std::optional<Datum> rows;
        // The learned row count and time are NULL when the stored facts lack them.
        if (info->facts.rows) rows = Int64GetDatum(*info->facts.rows);
        // The column order is method, rows, learned_at, hypothesis, dependencies. It must match
        // the declared result columns, because row() checks only their count.
        std::optional<Datum> values[] = {text_value(method_name(info->loaded.data)), rows,
                                         info->facts.learned_at ? std::optional<Datum>(TimestampTzGetDatum(*info->facts.learned_at))
                                                                : std::nullopt,
                                         text_value(d.hypotheses[h]), text_array(dependencies)};
        return t.row(values);
    });
}

// ------------------------------------------------------------ nupra_evaluate

// Any error of nupra_evaluate, reported with its chain of causes.
using AnyError = std::shared_ptr<const zeb::Error>;

// Boxes any error type in a shared pointer, so errors of different types from learning, solving
// and reading travel as one AnyError.
template <class E>
AnyError any(E e) {
    return std::make_shared<const E>(std::move(e));
}

// "Unable to evaluate record #{index}", caused by what is wrong with it.
template <class E>
AnyError record_error(std::uint64_t index, const E& cause) {
    // The SQLSTATE comes from the cause when it has one, and is otherwise
    // kExternalRoutineException.
    const int code = storage::cause_sqlstate(&cause, zeb::sqlstate::kExternalRoutineException);
    return any(zeb::MessageError("Unable to evaluate record #" + std::to_string(index), zeb::box<E>(cause))
                   .with_sqlstate(code));
}

struct Scores {
    ModelDescription description;
    std::vector<HypothesisScore> scores;
};

// Every row of the relation classified and compared with its known outcomes.
zeb::Result<void, AnyError> score_rows(spi_helper::SampleCursor& cursor, const Solver& solver,
                                                std::vector<HypothesisScore>& scores) {
    // One record, reused for every row: assign overwrites its previous values.
    InstrumentedRecord record(solver.description());
    while (cursor.fetch(0, kBatchRows)) {
        const spi_helper::SampleBatch& b = cursor.batch(0);
        for (std::size_t i = 0; i < b.texts().size(); ++i) {
            spi_helper::check_interrupts();
            // A NULL row has no outcome to judge: skipped, as learning skips it.
            if (spi_helper::SampleBatch::is_null(b.texts()[i])) continue;
            // The record number is the batch's first index plus the row's offset in it. For
            // example, first_index 4096 and i 3 give record #4099.
            const std::uint64_t index = b.first_index() + i;
            if (auto parsed = record.assign(b.texts()[i]); !parsed) {
                return fail(record_error(index, SolveError::caused(Kind::DecodeSimpleEvent, std::move(parsed).error())));
            }
            auto p = solver.probabilities(record);
            if (!p) return fail(record_error(index, p.error()));
            // Both bounds are checked so a probability vector of another length than the
            // hypotheses cannot overrun. A hypothesis whose outcome is unknown in this row, or
            // whose probability is absent, is not scored for it.
            for (std::size_t h = 0; h < scores.size() && h < p->size(); ++h) {
                const auto outcome = record.get_hypothesis(h);
                if (outcome && (*p)[h]) scores[h].add(*outcome, *(*p)[h]);
            }
        }
        // The rows read before an extraction failure are scored first; the failure then ends
        // scoring with ExtractValue.
        switch (b.stop()) {
            case spi_helper::SampleBatch::Stop::None: break;
            case spi_helper::SampleBatch::Stop::Extract:
                return fail(any(SolveError::caused(Kind::ExtractValue, *b.extract_error())));
        }
    }
    return {};
}

zeb::Result<Scores, AnyError> evaluate(const zeb::ZebFunctionCallInfo& fc) {
    auto g = graph_arguments(fc);
    if (!g) return fail(any(g.error()));
    auto relation = name_argument(fc, 2, Kind::MissingRelation, Kind::EmptyRelation);
    if (!relation) return fail(any(relation.error()));
    // check_utf8 gives a truthy result when the relation name is not valid UTF-8; that is refused
    // before connecting.
    if (zeb::check_utf8(*relation)) return fail(any(SolveError::relation_not_utf8(*relation)));
    auto spi = connect();
    if (!spi) return fail(any(spi.error()));
    auto loaded = load(**spi, *g);
    if (!loaded) return fail(any(loaded.error()));
    // The solver takes the description and data moved out of `loaded`, so later reads go through
    // solver.description().
    const Solver solver(std::move(loaded->description), std::move(loaded->data));
    std::vector<HypothesisScore> scores(solver.description().hypotheses.size());
    {
        // The cursor is not rewindable, since scoring makes a single pass. It lives in this block
        // so it is gone before the connection is closed.
        auto cursor = storage::read_learning_samples(**spi, g->model, *relation, false);
        if (!cursor) return fail(any(learn::LearnError(learn::LearnError::Kind::ReadSamples, share(cursor.error()))));
        ZEB_TRY(score_rows(**cursor, solver, scores));
    }
    (*spi)->close();
    return Scores{solver.description(), std::move(scores)};
}

std::unique_ptr<zeb::SetReturningState> evaluate_rows(const zeb::ZebFunctionCallInfo& fc, const zeb::SetCall& call) {
    RowType type(fc, call);
    auto evaluated = evaluate(fc);
    // The failure is reported under the SQL name before the value is taken.
    if (!evaluated) ok_or_report("nupra_evaluate", *evaluated.error());
    auto scores = std::make_shared<Scores>(std::move(evaluated).value());
    const std::size_t count = scores->scores.size();
    return std::make_unique<PreparedRows>(type, count, [scores](const RowType& t, std::size_t h) {
        const HypothesisScore& s = scores->scores[h];
        auto number = [](std::optional<double> v) -> std::optional<Datum> {
            if (!v) return std::nullopt;
            return float8_value(*v);
        };
        // The columns are hypothesis, scored rows, accuracy, Brier score and log loss. The three
        // metrics are NULL for a hypothesis with no scored rows.
        std::optional<Datum> values[] = {text_value(scores->description.hypotheses[h]),
                                         Int64GetDatum(static_cast<std::int64_t>(s.rows())), number(s.accuracy()),
                                         number(s.brier_score()), number(s.log_loss())};
        return t.row(values);
    });
}

// ------------------------------------------------------------ nupra_graph_dot

zeb::Result<std::string, SolveError> graph_dot_text(const zeb::ZebFunctionCallInfo& fc) {
    const Graph g = ZEB_TRY(graph_arguments(fc));
    auto spi = ZEB_TRY(connect());
    const storage::LoadedModel loaded = ZEB_TRY(load(*spi, g));
    spi->close();
    return graph_dot(loaded.description, loaded.data);
}

}  // namespace
}  // namespace nupra

ZEB_PG_FUNCTION(nupra_evaluate, "nupra", "nupra_evaluate: ") {
    return zeb::value_per_call(fc, [&](zeb::SetCall& call) { return nupra::evaluate_rows(fc, call); });
}

ZEB_PG_FUNCTION(nupra_graph_info, "nupra", "nupra_graph_info: ") {
    return zeb::value_per_call(fc, [&](zeb::SetCall& call) { return nupra::graph_info_rows(fc, call); });
}

ZEB_PG_FUNCTION(nupra_graph_dot, "nupra", "nupra_graph_dot: ") {
    // The DOT text is built in full on the one call, then returned as a single text value in the
    // caller's memory.
    const std::string dot = nupra::reported("nupra_graph_dot", nupra::graph_dot_text(fc));
    return zeb::text_datum(zeb::caller_context(), dot);
}
