// The model catalogue (component nupra::storage).
#include "zebx/bindings/pg.hpp"

extern "C" {
#include "catalog/pg_type.h"
#include "executor/spi.h"
#include "utils/builtins.h"
#include "utils/lsyscache.h"
#include "access/xact.h"
}

#include <climits>
#include <span>
#include <unordered_map>

#include "nupra/graph_cache.hpp"
#include "nupra/graph_facts.hpp"
#include "nupra/model_limits.hpp"
#include "nupra/observation.hpp"
#include "nupra/plpgsql_interface.hpp"
#include "nupra/settings.hpp"
#include "nupra/storage.hpp"
#include "zebx/bindings/guard.hpp"
#include "zebx/bindings/memory.hpp"
#include "zebx/bindings/report.hpp"
#include "zebx/pure/json_reader.hpp"
#include "zebx/pure/panic.hpp"
#include "zebx/pure/quote.hpp"
#include "zebx/pure/quote.hpp"

namespace nupra::storage {
namespace {

constexpr const char* kComponent = "nupra::storage";
constexpr zeb::spi::Oid kCstring = CSTRINGOID;
constexpr zeb::spi::Oid kJson = JSONOID;

using zeb::fail;
using Conn = zeb::spi::SpiContext;

zeb::spi::Arg name_arg(const std::string& name) {
    return {zeb::spi::Datum(reinterpret_cast<std::uintptr_t>(name.c_str())), kCstring};
}

// A statement on one of the catalogue tables: `{t}` stands for the table.
std::string statement(std::string_view text, const std::string& table) {
    std::string out;
    const std::size_t at = text.find("{t}");
    out.append(text.substr(0, at)).append(table).append(text.substr(at + 3));
    return out;
}

// Name comparisons through pg_catalog's operator and type, never a
// same-named one found on the search_path.
#define NUPRA_EQ(column, param) column " operator(pg_catalog.=) " param "::pg_catalog.varchar"

constexpr std::string_view kStoreDescription =
    "insert into {t} (model_name, model_parameters) values ($1, $2) "
    "on conflict (model_name) do update set model_name = excluded.model_name, "
    "model_parameters = excluded.model_parameters";
constexpr std::string_view kStoreData =
    "insert into {t} (model_name, graph_name, data) "
    "values ($1::pg_catalog.varchar, $2::pg_catalog.varchar, $3) "
    "on conflict on constraint nupra_model_graph_un do update set data = excluded.data";
constexpr std::string_view kLoadData =
    "select data from {t} where " NUPRA_EQ("model_name", "$1") " and " NUPRA_EQ("graph_name", "$2");
constexpr std::string_view kLoadDescription = "select model_parameters from {t} where " NUPRA_EQ("model_name", "$1");
constexpr std::string_view kDropDescription = "delete from {t} where " NUPRA_EQ("model_name", "$1");
constexpr std::string_view kDropData = "delete from {t} where " NUPRA_EQ("model_name", "$1");
constexpr std::string_view kDropGraph =
    "delete from {t} where " NUPRA_EQ("model_name", "$1") " and " NUPRA_EQ("graph_name", "$2");

// The facts stored beside a graph's own members (graph_facts.hpp), as text:
// a document written by hand is checked here, never by a cast that would
// show this statement to the user.
constexpr std::string_view kLoadFacts =
    "select pg_catalog.json_extract_path_text(data, 'learned_rows'), "
    "pg_catalog.json_extract_path_text(data, 'learned_at') from {t} where " NUPRA_EQ(
        "model_name", "$1") " and " NUPRA_EQ("graph_name", "$2");
// The current description, locked until the transaction ends, so that
// two sessions that create the same model one after the other see each
// other's description.
constexpr std::string_view kLockDescription =
    "select model_parameters from {t} where " NUPRA_EQ("model_name", "$1") " for update";
// The first graphs of a model by name, with how many it has.
constexpr std::string_view kListGraphs =
    "select graph_name, pg_catalog.count(*) over () from {t} where " NUPRA_EQ("model_name", "$1")
    " order by graph_name limit 10";

#undef NUPRA_EQ

// The model name (argument 0) and, for graphs, the graph name (argument 1).
zeb::Result<std::string, Error> model_argument(const zeb::ZebFunctionCallInfo& fc) {
    auto m = read_name(fc, 0);
    if (!m.ok()) return fail(Error(Error::Kind::MissingModelName, share(std::move(m).error())));
    if (!m.value()) return fail(Error(Error::Kind::EmptyModelName));
    return std::move(*m.value());
}

zeb::Result<std::string, Error> graph_argument(const zeb::ZebFunctionCallInfo& fc) {
    auto g = read_name(fc, 1);
    if (!g.ok()) return fail(Error(Error::Kind::MissingGraphName, share(std::move(g).error())));
    if (!g.value()) return fail(Error(Error::Kind::EmptyGraphName));
    return std::move(*g.value());
}

zeb::Result<std::unique_ptr<Conn>, Error> connect() {
    auto spi = spi_start();
    if (!spi.ok()) return fail(Error(Error::Kind::SpiConnection, share(std::move(spi).error())));
    return std::move(spi).value();
}

// Runs a writing statement; its failure code becomes the error `kind`.
zeb::Result<void, Error> write(Conn& spi, const std::string& sql, const zeb::spi::Arguments& args,
                               Error::Kind kind) {
    // Graphs kept by running statements are read again (even when the write
    // fails: it may have changed rows before).
    catalogue_changed();
    auto out = spi.conn().execute_with_args(sql.c_str(), args, false, 0);
    catalogue_changed();
    if (!out.ok()) return fail(Error(kind, share(std::move(out).error())));
    return {};
}

// The reading statements of the catalogue, planned once per process and
// statement text and kept by the backend: a query that solves row after row
// with several graphs loads them again and again. Every name in them is
// schema-qualified (the tables, the operators, the types), so the plan is
// the same whatever the search_path; the server checks the caller's rights
// at every run and plans again when a table changes. A few texts (one per
// schema the extension has lived in), never freed.
constexpr std::size_t kMaxKeptPlans = 16;

std::unordered_map<std::string, SPIPlanPtr>& kept_plans() {
    static std::unordered_map<std::string, SPIPlanPtr> plans;
    return plans;
}

// A new plan, kept by the backend when `keep` (else it lives as long as the
// connection), or the SPI error.
zeb::spi::SpiResult<SPIPlanPtr> prepare(const std::string& sql, int n, Oid* types, bool keep) {
    const char* q = sql.c_str();
    SPIPlanPtr plan = zeb::pg_guard([&] { return SPI_prepare(q, n, types); });
    if (plan == nullptr) return fail(zeb::spi::error_from_result_code(SPI_result, "read (SPI_prepare)"));
    if (!keep) return plan;
    const int kept = zeb::pg_guard([&] { return SPI_keepplan(plan); });
    if (kept != 0) {
        zeb::pg_guard([&] { SPI_freeplan(plan); });
        return fail(zeb::spi::error_from_result_code(kept, "read (SPI_keepplan)"));
    }
    return plan;
}

// Runs a reading statement of the catalogue (at most `limit` rows, 0 for
// all) through its kept plan, on a fresh snapshot unless `read_only` (which
// reads on the active one), as any statement of the connection would.
zeb::spi::SpiResult<zeb::spi::Output> read(Conn& spi, const std::string& sql, const zeb::spi::Arguments& args,
                                           bool read_only, long limit) {
    spi.check_nesting();
    const auto u = args.slice().unravel();
    if (u.count > static_cast<std::size_t>(INT_MAX)) zeb::panic("SPI args length overflow");
    int rc = 0;
    {
        // The access lock is free while the statement runs; the caller's
        // memory context is current again afterwards.
        const zeb::spi::StatementScope scope(spi);
        auto& plans = kept_plans();
        auto it = plans.find(sql);
        SPIPlanPtr plan = it != plans.end() ? it->second : nullptr;
        if (plan == nullptr) {
            const bool keep = plans.size() < kMaxKeptPlans;
            plan = ZEB_TRY(prepare(sql, static_cast<int>(u.count), const_cast<Oid*>(u.types), keep));
            if (keep) plans.emplace(sql, plan);
        }
        Datum* values = const_cast<Datum*>(reinterpret_cast<const Datum*>(u.values));
        const char* nulls = u.nulls;
        rc = zeb::pg_guard([&] { return SPI_execute_plan(plan, values, nulls, read_only, limit); });
    }
    return zeb::spi::Output::from_code(rc, "read (SPI_execute_plan)");
}

// A JSON document as a json parameter: a 4-byte-header value in the current
// transaction's memory context, freed by this owner once the statement ran.
class JsonParameter {
public:
    explicit JsonParameter(struct varlena* v) noexcept : v_(v) {}
    JsonParameter(JsonParameter&& o) noexcept : v_(std::exchange(o.v_, nullptr)) {}
    JsonParameter(const JsonParameter&) = delete;
    JsonParameter& operator=(const JsonParameter&) = delete;
    ~JsonParameter() {
        if (v_ != nullptr) pfree(v_);
    }
    zeb::spi::Arg arg() const { return {zeb::spi::Datum(reinterpret_cast<std::uintptr_t>(v_)), kJson}; }

private:
    struct varlena* v_;
};

zeb::Result<JsonParameter, zeb::varlenas::Error> json_parameter(const std::string& text) {
    auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    auto v = zeb::Varlena4B::allocate(zeb::MemoryContextAllocator::current_transaction_context(), bytes);
    if (!v.ok()) return fail(std::move(v).error());
    return JsonParameter(v->get());
}

// Column 1 of the first row as text, absent for NULL; a failed read is the
// internal fault `fault`.
std::optional<zeb::spi::SpiString> first_value(const zeb::spi::Output& out, const char* fault) {
    auto v = out.into_dataset().tuple(0).value(1);
    if (!v.ok()) zeb::panic(std::string(fault) + ": " + v.error().message());
    return std::move(v).value();
}

}  // namespace

Catalogue Catalogue::of_call(const zeb::ZebFunctionCallInfo& fc) {
    FunctionCallInfo raw = fc.raw();
    if (raw->flinfo == nullptr) zeb::panic("Catalogue lookup without a function");
    const Oid function = raw->flinfo->fn_oid;
    const char* schema = zeb::pg_guard([&]() -> const char* {
        char* name = get_namespace_name(get_func_namespace(function));
        return name != nullptr ? quote_identifier(name) : nullptr;
    });
    if (schema == nullptr) zeb::panic("The schema of the extension's function is gone");
    const std::string prefix = std::string(schema) + ".";
    return Catalogue{prefix + "nupra_model_description", prefix + "nupra_model_data"};
}

zeb::spi::SpiResult<std::unique_ptr<Conn>> spi_start() {
    return Conn::connect(zeb::spi::ConnectOptions::NonAtomic);
}

namespace {

constexpr std::string_view kCreateName = "nupra_create_model: ";

// Whether the model's stored description, locked for the rest of the
// transaction, is `description`; nothing when the model has none.
zeb::Result<std::optional<bool>, Error> same_as_stored(Conn& spi, const Catalogue& catalogue,
                                                       const std::string& model,
                                                       const ModelDescription& description) {
    auto out = spi.conn().execute_with_args(statement(kLockDescription, catalogue.description_table).c_str(),
                                            zeb::spi::Arguments{name_arg(model)}, false, 1);
    if (!out.ok()) return fail(Error(Error::Kind::StoreModel, share(std::move(out).error())));
    if (out->processed() == 0) return std::optional<bool>{};
    auto text = first_value(*out, "Field must be there");
    if (!text) return std::optional<bool>{false};
    auto stored = model_description_from_json(text->view());
    return std::optional<bool>{stored.ok() && stored.value() == description};
}

// Refuses a different description while the model has graphs: each was
// learned with tables sized by the description it was learned with.
zeb::Result<void, Error> refuse_if_graphs(Conn& spi, const Catalogue& catalogue, const std::string& model) {
    auto out = spi.conn().execute_with_args(statement(kListGraphs, catalogue.data_table).c_str(),
                                            zeb::spi::Arguments{name_arg(model)}, true, 0);
    if (!out.ok()) return fail(Error(Error::Kind::ModelDataLoad, share(std::move(out).error())));
    if (out->processed() == 0) return {};
    const zeb::spi::Dataset rows = out->into_dataset();
    std::string names;
    std::string total;
    for (std::uint64_t i = 0; i < out->processed(); ++i) {
        auto name = rows.tuple(i).value(1);
        auto count = rows.tuple(i).value(2);
        if (!name.ok() || !name.value() || !count.ok() || !count.value()) zeb::panic("A graph row without its name");
        if (i > 0) names += ", ";
        names += zeb::quote_name(name.value()->view());
        total = std::string(count.value()->view());
    }
    if (std::to_string(out->processed()) != total) names += " (" + total + " graphs in all)";
    throw zeb::ReportedError(kComponent, __LINE__,
                             std::string(kCreateName) + "Model " + zeb::quote_name(model) +
                                 " has graphs learned with its current description: " + names)
        .with_sqlstate(zeb::make_sqlstate("2BP01"))
        .with_detail("A graph's tables are sized by the description it was learned with; the new description "
                     "differs from the stored one.")
        .with_hint("Drop the graphs first with nupra_drop_graph (or the whole model with nupra_drop_model), "
                   "then create the model again. Creating it with the same description keeps its graphs.");
}

}  // namespace

zeb::Result<zeb::RawDatum, Error> create_or_replace_model_description(const zeb::ZebFunctionCallInfo& fc) {
    const std::string model = ZEB_TRY(model_argument(fc));
    auto submitted = read_json(fc, 1, declared_argument_type(fc, 1));
    if (!submitted.ok()) return fail(Error(Error::Kind::MissingDescription, share(std::move(submitted).error())));
    if (!submitted.value()) return fail(Error(Error::Kind::EmptyDescription));
    auto declarations = parse_submission(submitted.value()->bytes);
    if (!declarations.ok())
        return fail(Error(Error::Kind::InvalidDescription, share(std::move(declarations).error())));

    const Catalogue catalogue = Catalogue::of_call(fc);
    auto spi = ZEB_TRY(connect());
    auto fields = check_new_fields(declarations.value());
    auto description = build_model_description(std::move(declarations).value());
    if (!description.ok())
        throw zeb::ReportedError(kComponent, __LINE__, description.error().message())
            .with_sqlstate(zeb::sqlstate::kInvalidParameterValue);
    // The same description again (a setup script run twice) changes nothing
    // and keeps the graphs; another one only while the model has none. A
    // model stored before the rules of new descriptions can still be
    // created again as it is.
    const auto same = ZEB_TRY(same_as_stored(*spi, catalogue, model, description.value()));
    const bool unchanged = same && *same;
    if (!unchanged && !fields.ok()) zeb::raise_error(kComponent, __LINE__, "", fields.error(), false);
    if (auto checked = unchanged ? check_description(description.value()) : check_new_description(description.value());
        !checked.ok())
        zeb::raise_error(kComponent, __LINE__, "", checked.error(), false);
    if (auto bounded = check_description_limits(description.value(), settings::model_limits(), "the description");
        !bounded.ok())
        zeb::raise_error(kComponent, __LINE__, kCreateName, bounded.error(), false);
    if (unchanged) {
        spi->close();
        return zeb::RawDatum{0};
    }
    if (same) ZEB_TRY(refuse_if_graphs(*spi, catalogue, model));
    auto json = json_parameter(to_json(description.value()));
    if (!json.ok()) zeb::panic("Json model to varlena: " + json.error().message());
    ZEB_TRY(write(*spi, statement(kStoreDescription, catalogue.description_table),
                  zeb::spi::Arguments{name_arg(model), json->arg()}, Error::Kind::StoreModel));
    spi->close();
    return zeb::RawDatum{0};
}

zeb::Result<zeb::RawDatum, Error> drop_model(const zeb::ZebFunctionCallInfo& fc) {
    const std::string model = ZEB_TRY(model_argument(fc));
    const Catalogue catalogue = Catalogue::of_call(fc);
    auto spi = ZEB_TRY(connect());
    const zeb::spi::Arguments args{name_arg(model)};
    ZEB_TRY(write(*spi, statement(kDropDescription, catalogue.description_table), args, Error::Kind::DropModelData));
    ZEB_TRY(write(*spi, statement(kDropData, catalogue.data_table), args, Error::Kind::DropModelGraphData));
    spi->close();
    return zeb::RawDatum{0};
}

zeb::Result<zeb::RawDatum, Error> drop_graph(const zeb::ZebFunctionCallInfo& fc) {
    const std::string model = ZEB_TRY(model_argument(fc));
    const std::string graph = ZEB_TRY(graph_argument(fc));
    const Catalogue catalogue = Catalogue::of_call(fc);
    auto spi = ZEB_TRY(connect());
    ZEB_TRY(write(*spi, statement(kDropGraph, catalogue.data_table),
                  zeb::spi::Arguments{name_arg(model), name_arg(graph)}, Error::Kind::DropModelGraphData));
    spi->close();
    return zeb::RawDatum{0};
}

zeb::Result<void, Error> store_model_data(Conn& spi, const Catalogue& catalogue, const std::string& model,
                                          const std::string& graph, ml::NupraModelData data,
                                          std::uint64_t learned_rows) {
    if (auto bounded = check_graph_limits(data, settings::model_limits()); !bounded.ok())
        return fail(Error::beyond_bounds(model, graph, share(std::move(bounded).error())));
    const std::string text = with_learning_facts(ml::to_json(data), learned_rows, GetCurrentTransactionStartTimestamp());
    auto json = json_parameter(text);
    if (!json.ok()) return fail(Error(Error::Kind::ModelDataToJson, share(std::move(json).error())));
    return write(spi, statement(kStoreData, catalogue.data_table),
                 zeb::spi::Arguments{name_arg(model), name_arg(graph), json->arg()}, Error::Kind::ModelDataInsert);
}

namespace {

ml::ModelShape shape_of(const ModelDescription& description, std::uint64_t max_variants,
                        const ModelLimits& limits) {
    ml::ModelShape shape{{}, description.hypotheses.size(), max_variants, graph_value_budget(description, limits)};
    shape.value_counts.reserve(description.parameters.size());
    for (const Parameter& p : description.parameters) shape.value_counts.push_back(values_count(p.type_));
    return shape;
}

}  // namespace

zeb::Result<LoadedModel, Error> load_model_data(Conn& spi, const Catalogue& catalogue, const std::string& model,
                                                const std::string& graph, std::uint64_t max_variants) {
    auto out = read(spi, statement(kLoadData, catalogue.data_table),
                    zeb::spi::Arguments{name_arg(model), name_arg(graph)}, false, 1);
    if (!out.ok()) return fail(Error(Error::Kind::ModelDataLoad, share(std::move(out).error())));
    if (out->processed() == 0) return fail(Error::model_graph_not_found(model, graph));
    auto data_text = first_value(*out, "There is a field in the schema");
    if (!data_text) return fail(Error::model_must_have_not_null_data(model, graph));

    // The stored graph is read against its description, which is therefore
    // read first.
    auto described =
        read(spi, statement(kLoadDescription, catalogue.description_table), zeb::spi::Arguments{name_arg(model)}, false, 1);
    if (!described.ok()) return fail(Error::get_parameter_names(model, share(std::move(described).error())));
    if (described->processed() == 0) return fail(Error::model_not_found(model));
    auto description_text = first_value(*described, "Field must be there");
    if (!description_text) return fail(Error::model_must_have_not_null_data(model, graph));
    auto description = model_description_from_json(description_text->view());
    if (!description.ok())
        return fail(Error::model_description_deserialization(model, share(std::move(description).error())));
    description_text.reset();
    // Rows of the catalogue can be written by hand: a stored description is
    // held to the rules of creation before anything is learned or read with it.
    if (auto checked = check_description(description.value()); !checked.ok())
        return fail(Error::model_description_deserialization(model, share(std::move(checked).error())));

    // A description stored before the bounds were lowered (or written into
    // the catalogue by hand) is refused before its graph is read, and the
    // graph is read with no more values than a graph within the bounds has.
    const ModelLimits limits = settings::model_limits();
    if (auto bounded = check_description_limits(description.value(), limits, "the stored description");
        !bounded.ok())
        return fail(Error::beyond_bounds(model, {}, share(std::move(bounded).error())));
    auto data = ml::model_data_from_json(data_text->view(), shape_of(description.value(), max_variants, limits));
    if (!data.ok()) {
        if (data.error().text() == zeb::json::code::kValueLimitExceeded)
            return fail(Error::beyond_bounds(model, graph, share(graph_too_large(limits))));
        return fail(Error(Error::Kind::ClassifierDecoding, share(std::move(data).error())));
    }
    data_text.reset();
    if (auto bounded = check_graph_limits(data.value(), limits); !bounded.ok())
        return fail(Error::beyond_bounds(model, graph, share(std::move(bounded).error())));
    return LoadedModel{std::move(description).value(), std::move(data).value()};
}

zeb::Result<LearningFacts, Error> load_learning_facts(Conn& spi, const Catalogue& catalogue, const std::string& model,
                                                      const std::string& graph) {
    auto out = spi.conn().execute_with_args(statement(kLoadFacts, catalogue.data_table).c_str(),
                                            zeb::spi::Arguments{name_arg(model), name_arg(graph)}, true, 1);
    if (!out.ok()) return fail(Error(Error::Kind::ModelDataLoad, share(std::move(out).error())));
    if (out->processed() == 0) return fail(Error::model_graph_not_found(model, graph));
    const auto rows = out->into_dataset().tuple(0).value(1);
    const auto at = out->into_dataset().tuple(0).value(2);
    if (!rows.ok() || !at.ok()) zeb::panic("The facts of a graph's learning cannot be read");
    LearningFacts facts;
    auto broken = [&](std::string_view member, std::string_view text, std::string_view expected) {
        return Error::broken_learning_facts(model, graph,
                                            "The member " + zeb::quote_name(member) + " of the stored graph is " +
                                                zeb::quote_name(shown_value(text)) + ", not " +
                                                std::string(expected) + ".");
    };
    if (const auto& text = rows.value()) {
        facts.rows = learned_rows_from_text(text->view());
        if (!facts.rows) return fail(broken(kLearnedRowsMember, text->view(), "a count of rows"));
    }
    if (const auto& text = at.value()) {
        facts.learned_at = server_timestamp_from_iso8601(text->view());
        if (!facts.learned_at)
            return fail(broken(kLearnedAtMember, text->view(), "a time such as \"2026-12-13T17:50:01.123456Z\""));
    }
    return facts;
}

zeb::Result<ModelDescription, Error> load_model_description(Conn& spi, const Catalogue& catalogue,
                                                            const std::string& model) {
    auto out =
        read(spi, statement(kLoadDescription, catalogue.description_table), zeb::spi::Arguments{name_arg(model)}, true, 0);
    if (!out.ok()) return fail(Error::get_parameter_names(model, share(std::move(out).error())));
    if (out->processed() == 0) return fail(Error::model_not_found(model));
    auto text = first_value(*out, "Where is the column?");
    if (!text) return fail(Error::model_description_must_have_not_null_data(model));
    auto description = model_description_from_json(text->view());
    if (!description.ok())
        return fail(Error::model_description_deserialization(model, share(std::move(description).error())));
    if (auto checked = check_description(description.value()); !checked.ok())
        return fail(Error::model_description_deserialization(model, share(std::move(checked).error())));
    if (auto bounded = check_description_limits(description.value(), settings::model_limits(),
                                                "the stored description");
        !bounded.ok())
        return fail(Error::beyond_bounds(model, {}, share(std::move(bounded).error())));
    return std::move(description).value();
}

std::string sample_query(std::string_view relation) {
    std::string q = "select value from ";
    q.append(relation).append("\n");
    return q;
}

zeb::Result<std::unique_ptr<spi_helper::SampleCursor>, Error> read_learning_samples(Conn& spi,
                                                                                    const std::string& model,
                                                                                    std::string_view relation,
                                                                                    bool rewindable) {
    const std::string query = sample_query(relation);
    auto cursor = spi_helper::SampleCursor::open(spi, query, rewindable);
    if (!cursor.ok())
        return fail(Error::load_view(std::string(relation), model, share(std::move(cursor).error())));
    auto type = cursor.value()->column_type();
    if (!type.ok()) return fail(Error(Error::Kind::ColumnTypeExtraction, share(std::move(type).error())));
    const zeb::spi::Oid found = cursor.value()->column_typeid();
    if (found != kJson && found != JSONBOID) return fail(Error::must_be_json(std::string(type->view())));
    return std::move(cursor).value();
}

}  // namespace nupra::storage
