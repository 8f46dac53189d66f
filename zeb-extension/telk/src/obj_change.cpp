// Object change and version rebuilding: change_local, change_local_reg,
// change_global, change_global_reg (component telk::obj_change).
#include "zebx/bindings/pg.hpp"

extern "C" {
#include "catalog/pg_collation.h"
#include "utils/lsyscache.h"
#include "utils/timestamp.h"
#include "utils/typcache.h"
}

#include <algorithm>
#include <chrono>
#include <utility>

#include "telk/comma_separated.hpp"
#include "telk/obj.hpp"
#include "telk/obj_change.hpp"
#include "telk/object_lock.hpp"
#include "telk/registry_schema.hpp"
#include "telk/reg_action.hpp"
#include "telk/statement_cache.hpp"
#include "telk/telk.hpp"
#include "telk/versions.hpp"
#include "zebx/bindings/entry.hpp"
#include "zebx/bindings/guard.hpp"
#include "zebx/bindings/report.hpp"
#include "zebx/pure/panic.hpp"
#include "zebx/pure/quote.hpp"

namespace telk {
namespace {

constexpr const char* kComponent = "telk::obj_change";

// The versions that share time with the change [$2, $3] and, on each side,
// the next one beyond it (so that a gap at a border is known as a gap):
// two probes for the bounds (each the first entry of the index in its
// direction) and one range scan between them, along the partial index
// (id, sd) WHERE sd < ed that the README prescribes, whatever the length of
// the object's history and however many emptied versions (sd = ed) it holds
// (execute_probe). Operators and functions are pg_catalog's, never found
// through the caller's search_path (obj.cpp).
constexpr const char* kSelectVersionsSql =
    "select {column_list} from {table}\n"
    "where id OPERATOR(pg_catalog.=) $1 and sd OPERATOR(pg_catalog.<) ed\n"
    "and sd OPERATOR(pg_catalog.>=) coalesce((select sd from {table} where id OPERATOR(pg_catalog.=) $1 "
    "and sd OPERATOR(pg_catalog.<) ed and sd OPERATOR(pg_catalog.<) $2 order by sd desc limit 1),'-infinity')\n"
    "and sd OPERATOR(pg_catalog.<=) coalesce((select sd from {table} where id OPERATOR(pg_catalog.=) $1 "
    "and sd OPERATOR(pg_catalog.<) ed and sd OPERATOR(pg_catalog.>=) $3 order by sd limit 1),'infinity')\n"
    "order by sd";
constexpr const char* kUpdateVersionSql =
    "update {table} set ed=$3 where id OPERATOR(pg_catalog.=) $1 and sd OPERATOR(pg_catalog.=) $2 "
    "and ed OPERATOR(pg_catalog.>) sd";

using ChangeResult = zeb::Result<std::uint64_t, TelkObjChangeError>;

void replace_all(std::string& text, std::string_view token, std::string_view with) {
    std::size_t pos = 0;
    while ((pos = text.find(token, pos)) != std::string::npos) {
        text.replace(pos, token.size(), with);
        pos += with.size();
    }
}

std::string ts_text(Timestamp t) { return timestamp_to_string(TimestampGetDatum(t), kTimestampFormat); }

// ------------------------------------------------------------ equality

// The function of the type's default equality as the type cache knows it
// (the equality of its default btree or hash operator class; a domain's is
// its base type's, varchar's is text's); InvalidOid when it has none.
// Operators are never looked up by name: any user can create an "=" for a
// type in a schema of their own (pg_temp among them), and it would run with
// the rights of whoever changes the object.
Oid equality_function(Oid type) {
    TypeCacheEntry* tc = lookup_type_cache(type, TYPECACHE_EQ_OPR);
    return OidIsValid(tc->eq_opr) ? get_opcode(tc->eq_opr) : InvalidOid;
}

class Equality {
public:
    bool operator()(const Column& a, const Column& b) {
        const Oid type = a.column_type;
        Oid fn = InvalidOid;
        bool found = false;
        for (const auto& [t, f] : cache_)
            if (t == type) {
                fn = f;
                found = true;
                break;
            }
        if (!found) {
            fn = zeb::pg_guard([&] { return equality_function(type); });
            cache_.emplace_back(type, fn);
        }
        if (!OidIsValid(fn)) {
            // Named by the attribute and the type only. The values
            // themselves are not for the client: a Datum of a varlena
            // type is an address in the backend, and the text of a stored
            // value may be more than the caller may read (inside a
            // SECURITY DEFINER wrapper).
            zeb::report(zeb::kNotice, kComponent, __LINE__,
                        "Unable to compare values of attribute " + zeb::quote_name(a.column_name) + " by type " +
                            std::to_string(type));
            return false;
        }
        const Datum x = a.column_value, y = b.column_value;
        return zeb::pg_guard([&] { return DatumGetBool(OidFunctionCall2Coll(fn, DEFAULT_COLLATION_OID, x, y)); });
    }

private:
    std::vector<std::pair<Oid, Oid>> cache_;
};

// ------------------------------------------------------------ writes

// Runs one statement of a change, traced at DEBUG2 as "{step}, sql: ..." and
// "{step}, bindings: ..." (and `before_run` when given); an SPI error is
// reported as "tElK error: {what}, err_code: {code}".
zeb::spi::Output run_traced(zeb::spi::SpiContext& spi, const std::string& sql, const zeb::spi::Arguments& args,
                            const std::string& step, const std::string& what, const char* before_run = nullptr,
                            bool probe = false) {
    trace(zeb::kDebug2, kComponent, __LINE__, step + ", sql: " + sql);
    if (tracing(zeb::kDebug2)) trace(zeb::kDebug2, kComponent, __LINE__, step + ", bindings: " + fmt_bindings(args));
    if (before_run != nullptr) trace(zeb::kDebug2, kComponent, __LINE__, before_run);
    auto out = probe ? execute_probe(spi, sql, args, false) : execute_cached(spi, sql, args);
    if (!out.ok())
        zeb::raise_message(kComponent, __LINE__, "tElK error: " + what + ", err_code: " + std::to_string(out.error().code()));
    return std::move(out).value();
}

std::uint64_t update_version(zeb::spi::SpiContext& spi, const std::string& table, const Record& r,
                             std::optional<Datum> user_id) {
    std::string sql = kUpdateVersionSql;
    replace_all(sql, "{table}", table);
    zeb::spi::Arguments args{{r.id_value, r.id_type},
                             {TimestampGetDatum(r.sd), kTimestampOid},
                             {TimestampGetDatum(r.ed), kTimestampOid}};
    const zeb::spi::Output out = run_traced(spi, sql, args, "tElK, update_version", "update_version");
    reg_action(spi, r.obj, r.id_value, r.id_type, TimestampGetDatum(r.sd), r.action, user_id);
    return out.processed();
}

std::uint64_t insert_version(zeb::spi::SpiContext& spi, const std::string& sql, const Record& r,
                             std::optional<Datum> user_id) {
    zeb::spi::Arguments args = zeb::spi::Arguments::with_capacity(3 + r.columns.size());
    args.push({r.id_value, r.id_type});
    args.push({TimestampGetDatum(r.sd), kTimestampOid});
    args.push({TimestampGetDatum(r.ed), kTimestampOid});
    for (const Column& c : r.columns)
        args.push({c.column_value_is_null ? std::nullopt : std::optional<Datum>(c.column_value), c.column_type});
    const zeb::spi::Output out = run_traced(spi, sql, args, "tElK, insert_version", "insert_version",
                                            "tElK, insert_version, before insert new version");
    reg_action(spi, r.obj, r.id_value, r.id_type, TimestampGetDatum(r.sd), r.action, user_id);
    return out.processed();
}

// ------------------------------------------------------------ change

// One change, as its arguments and the kind's catalogue describe it.
struct ChangeCall {
    Oid id_type = 0;
    Datum id = 0;
    Timestamp sd = 0;  // the change runs from sd to ed
    Timestamp ed = 0;
    std::optional<Datum> user;
    ObjInfo obj;
    std::string table;  // schema-qualified and quoted
    Oid table_oid = 0;
    std::vector<ObjAttr> attrs;
    std::vector<std::size_t> entity;  // positions in attrs of all but id, sd and ed
    VariadicArguments pairs;
    std::vector<std::size_t> sent;  // position in attrs of each sent pair's attribute
};

void require_even_pairs(std::size_t count) {
    if (count % 2 != 0)
        throw zeb::ReportedError(kComponent, __LINE__,
                                 "tElK, change_internal, argument list must have even number of elements")
            .with_sqlstate(ERRCODE_INVALID_PARAMETER_VALUE)
            .with_detail(count == 1 ? std::string("1 argument follows the fixed ones.")
                                : std::to_string(count) + " arguments follow the fixed ones.")
            .with_hint("Send attributes as name/value pairs: a value after every name.");
}

std::string attrs_text(const std::vector<ObjAttr>& attrs) {
    std::string a = "[";
    for (std::size_t i = 0; i < attrs.size(); ++i)
        a += (i ? ", " : "") + std::string("ObjAttr { attr_name: \"") + attrs[i].attr_name +
             "\", attr_type_oid: " + std::to_string(attrs[i].attr_type_oid) + ", attr_notnull: \"" +
             attrs[i].attr_notnull + "\" }";
    return a + "]";
}

// The interval of the change: from sd (now when absent) to ed (plus
// infinity when absent).
void read_interval(ChangeCall& c, const FixedArguments& fixed) {
    c.sd = fixed.sd ? DatumGetTimestamp(*fixed.sd) : zeb::pg_guard([] { return GetSQLLocalTimestamp(6); });
    c.ed = fixed.ed ? DatumGetTimestamp(*fixed.ed) : kPlusInfinity;
    if (tracing(zeb::kDebug3)) {
        trace(zeb::kDebug3, kComponent, __LINE__, "tElK, change_internal. sd: " + ts_text(c.sd));
        trace(zeb::kDebug3, kComponent, __LINE__, "tElK, change_internal. ed: " + ts_text(c.ed));
    }
}

// Every sent name must be an entity attribute (not id, sd or ed); the
// statements use the catalogue's spelling of it, quoted.
zeb::Result<void, TelkObjChangeError> match_sent_names(ChangeCall& c) {
    for (std::size_t i = 0; i < c.attrs.size(); ++i) {
        const std::string& n = c.attrs[i].attr_name;
        if (n != "id" && n != "sd" && n != "ed") c.entity.push_back(i);
    }
    for (std::size_t k = 0; k < c.pairs.n / 2; ++k) {
        zeb::check_for_interrupts();
        std::string name = ascii_lower(sent_name(c.pairs, k));
        auto match = std::find_if(c.entity.begin(), c.entity.end(),
                                  [&](std::size_t i) { return equal_ignore_ascii_case(c.attrs[i].attr_name, name); });
        if (match == c.entity.end()) {
            const bool system = name == "id" || name == "sd" || name == "ed";
            return zeb::fail(TelkObjChangeError::attribute_not_found(name).with_facts(
                system ? ERRCODE_INVALID_PARAMETER_VALUE : ERRCODE_UNDEFINED_COLUMN,
                system ? "The id, sd and ed of a version are set by the function's own arguments, not by pairs."
                       : attributes_detail(c.obj, c.attrs, true),
                system ? "Pass the interval as the sd and ed arguments." : "Send one of the kind's attributes."));
        }
        c.sent.push_back(*match);
    }
    return {};
}

// The arguments of the call and the kind's attributes.
zeb::Result<ChangeCall, TelkObjChangeError> read_change_call(const zeb::ZebFunctionCallInfo& fc,
                                                             zeb::spi::SpiContext& spi, Oid id_type, int fixed_count) {
    ChangeCall c;
    c.id_type = id_type;
    FixedArguments fixed = take_fixed_arguments(fc, spi, fixed_count);
    if (!fixed.id_value)
        throw zeb::ReportedError(kComponent, __LINE__, "tElK, change_internal. id must be not null")
            .with_sqlstate(ERRCODE_NULL_VALUE_NOT_ALLOWED)
            .with_hint("Pass the id of the object to change.");
    c.id = *fixed.id_value;
    if (tracing(zeb::kDebug3))
        trace(zeb::kDebug3, kComponent, __LINE__, "tElK, change_internal. id: " + value_string_by_oid(c.id, id_type, ' ', false));
    read_interval(c, fixed);
    c.user = fixed.user_id;
    c.obj = std::move(fixed.obj_info);

    c.attrs = fill_obj_attrs(spi, c.obj.id, c.obj.table_name);
    c.pairs = take_variadic_arguments(fc, fixed_count);
    if (variadic_as_array(fc)) require_even_pairs(c.pairs.n);
    if (tracing(zeb::kDebug3)) {
        trace(zeb::kDebug3, kComponent, __LINE__, "tElK, change_internal. attributes: " + attrs_text(c.attrs));
        trace(zeb::kDebug3, kComponent, __LINE__, "tElK, change_internal. parsed params: " + variadic_to_string(c.pairs));
    }
    ZEB_TRY(match_sent_names(c));
    KindTable kind_table = resolve_kind_table(c.obj.table_name);
    c.table = std::move(kind_table.qualified);
    c.table_oid = kind_table.oid;
    return c;
}

std::optional<Datum> sent_value(const VariadicArguments& pairs, std::size_t k) {
    const std::size_t v = 2 * k + 1;
    return pairs.nulls[v] ? std::nullopt : std::optional<Datum>(pairs.values[v]);
}

// A kind without versions: its one row is updated in place.
std::uint64_t change_in_place(zeb::spi::SpiContext& spi, const ChangeCall& c) {
    CommaSeparated sets;
    zeb::spi::Arguments args = zeb::spi::Arguments::with_capacity(1 + c.sent.size());
    args.push({c.id, c.id_type});
    for (std::size_t k = 0; k < c.sent.size(); ++k) {
        sets.push(quote_ident(c.attrs[c.sent[k]].attr_name) + "=$" + std::to_string(k + 2));
        args.push({sent_value(c.pairs, k), c.pairs.types[2 * k + 1]});
    }
    std::string sql = "update " + c.table + " set " + sets.str() + " where id OPERATOR(pg_catalog.=) $1";
    const zeb::spi::Output out =
        run_traced(spi, sql, args, "tElK, change_internal_nontemporal", "change_internal_nontemporal");
    const std::uint64_t n = out.processed();
    // An object that does not exist was not changed: nothing to record.
    if (n > 0) reg_action(spi, c.obj.id, c.id, c.id_type, std::nullopt, kActionChange, c.user);
    return n;
}

// The record of the new values over the whole interval: sent attributes
// settled (a sent NULL too), the others to be taken from the versions.
Record change_record(const ChangeCall& c) {
    Record r;
    r.obj = c.obj.id;
    r.id_value = c.id;
    r.id_type = c.id_type;
    r.sd = c.sd;
    r.ed = c.ed;
    r.action = kActionChange;
    r.need_insert = true;
    for (std::size_t i : c.entity) {
        const ObjAttr& a = c.attrs[i];
        trace(zeb::kDebug3, kComponent, __LINE__, "tElK, change_internal, looking for param '" + a.attr_name + "'");
        SentValue sv = find_sent_attribute(a.attr_name, c.pairs);
        Column col;
        col.column_name = a.attr_name;
        col.column_notnull = a.attr_notnull == "not null";
        col.column_type = sv.kind == SentValue::Kind::Value ? sv.type : a.attr_type_oid;
        col.column_value = sv.value;
        col.column_value_is_null = sv.kind != SentValue::Kind::Value;
        col.need_be_set = sv.kind != SentValue::Kind::NotSent;
        r.columns.push_back(std::move(col));
    }
    if (tracing(zeb::kDebug3))
        trace(zeb::kDebug3, kComponent, __LINE__, "tElK, change_internal, new_records: " + to_string(std::vector<Record>{r}));
    return r;
}

std::string column_list(const ChangeCall& c) {
    CommaSeparated list;
    for (const auto& a : c.attrs) list.push(quote_ident(a.attr_name));
    return list.str();
}

// The columns after id, sd and ed of the stored versions, without values.
std::vector<Column> version_columns(const zeb::spi::Dataset& ds, const ChangeCall& c) {
    std::vector<Column> columns;
    for (std::size_t n = 4; n <= c.attrs.size(); ++n) {
        Column col;
        auto name = ds.column_name(n);
        if (!name.ok()) zeb::panic("tElK error: can't retrieve column name");
        col.column_name = std::string(name->view());
        if (zeb::check_utf8(col.column_name)) zeb::panic("tElK error: column name is not valid UTF-8");
        auto type = ds.column_typeid(n);
        if (!type.ok()) zeb::panic("tElK error: can't retrieve column type");
        col.column_type = type.value();
        for (const auto& a : c.attrs)
            if (equal_ignore_ascii_case(a.attr_name, col.column_name)) {
                col.column_notnull = a.attr_notnull == "not null";
                break;
            }
        columns.push_back(std::move(col));
    }
    return columns;
}

zeb::Result<Record, TelkObjChangeError> version_from_row(const zeb::spi::Tuple& t, const ChangeCall& c,
                                                         const std::vector<Column>& columns) {
    Record o;
    o.obj = c.obj.id;
    o.id_type = c.id_type;
    auto idv = t.binvalue(1);
    auto sdv = t.binvalue(2);
    auto edv = t.binvalue(3);
    if (!idv.ok() || !sdv.ok() || !edv.ok()) zeb::panic("can't error");
    // The select's own conditions rule out NULL id, sd and ed.
    if (!idv.value() || !sdv.value() || !edv.value())
        return zeb::fail(TelkObjChangeError::rebuild_versions(c.obj.table_name)
                             .with_facts(ERRCODE_NULL_VALUE_NOT_ALLOWED, "A version has a NULL id, sd or ed."));
    o.id_value = *idv.value();
    o.sd = DatumGetTimestamp(*sdv.value());
    o.ed = DatumGetTimestamp(*edv.value());
    o.columns = columns;
    for (std::size_t n = 0; n < columns.size(); ++n) {
        auto v = t.binvalue(n + 4);
        if (!v.ok()) zeb::panic("can't error");
        o.columns[n].column_value_is_null = !v.value();
        o.columns[n].column_value = v.value().value_or(0);
    }
    if (tracing(zeb::kDebug3)) trace(zeb::kDebug3, kComponent, __LINE__, "tElK, change_internal, version: " + to_string(o));
    return o;
}

// The stored versions that the change touches and their two neighbours.
zeb::Result<std::vector<Record>, TelkObjChangeError> read_versions(zeb::spi::SpiContext& spi, const ChangeCall& c) {
    std::string select = kSelectVersionsSql;
    replace_all(select, "{column_list}", column_list(c));
    replace_all(select, "{table}", c.table);
    zeb::spi::Arguments args{{c.id, c.id_type}, {TimestampGetDatum(c.sd), kTimestampOid}, {TimestampGetDatum(c.ed), kTimestampOid}};
    const zeb::spi::Output selected = run_traced(spi, select, args, "tElK, change_internal, select affecting version",
                                                 "change_internal, select affecting version", nullptr, true);
    const std::uint64_t rows = selected.processed();
    trace(zeb::kDebug3, kComponent, __LINE__,
          "tElK, change_internal, object versions that intersect with the condition: " + std::to_string(rows) +
              ", columns in record: " + std::to_string(c.attrs.size()));
    std::vector<Record> olds;
    if (rows == 0) return olds;
    auto ds = selected.into_dataset();
    for (std::size_t n = 2; n <= 3; ++n) {
        auto t = ds.column_typeid(n);
        if (!t.ok()) zeb::panic("tElK error: can't retrieve column type");
        if (t.value() != kTimestampOid)
            return zeb::fail(TelkObjChangeError::rebuild_versions(c.obj.table_name)
                                 .with_facts(ERRCODE_DATATYPE_MISMATCH,
                                             "The columns sd and ed of " + c.table + " are not of type timestamp.",
                                             "A temporal kind's table needs sd and ed of type timestamp."));
    }
    const std::vector<Column> columns = version_columns(ds, c);
    olds.reserve(rows);
    for (std::uint64_t r = 0; r < rows; ++r) {
        zeb::check_for_interrupts();
        olds.push_back(ZEB_TRY(version_from_row(ds.tuple(r), c, columns)));
    }
    return olds;
}

// Under REPEATABLE READ and SERIALIZABLE the versions read above are those
// of the transaction's snapshot; another transaction may have committed
// versions of the object since (a create, or a change that only inserted
// rows, gives no conflict on update). The same read on the latest committed
// state must find the same versions, else the change would write over what
// it cannot see: a serialization failure, to be retried as the server's own
// are.
void refuse_unseen_versions(zeb::spi::SpiContext& spi, const ChangeCall& c, const std::vector<Record>& olds) {
    std::string select = kSelectVersionsSql;
    replace_all(select, "{column_list}", column_list(c));
    replace_all(select, "{table}", c.table);
    zeb::spi::Arguments args{{c.id, c.id_type}, {TimestampGetDatum(c.sd), kTimestampOid}, {TimestampGetDatum(c.ed), kTimestampOid}};
    auto latest = execute_probe(spi, select, args, true);
    if (!latest.ok())
        zeb::raise_message(kComponent, __LINE__,
                           "tElK error: change_internal, select affecting version, err_code: " +
                               std::to_string(latest.error().code()));
    bool same = latest->processed() == olds.size();
    if (same && !olds.empty()) {
        auto ds = latest->into_dataset();
        for (std::size_t r = 0; same && r < olds.size(); ++r) {
            zeb::check_for_interrupts();
            auto t = ds.tuple(r);
            auto sdv = t.binvalue(2);
            auto edv = t.binvalue(3);
            if (!sdv.ok() || !edv.ok()) zeb::panic("can't error");
            same = sdv.value() && edv.value() && DatumGetTimestamp(*sdv.value()) == olds[r].sd &&
                   DatumGetTimestamp(*edv.value()) == olds[r].ed;
        }
    }
    if (!same) throw concurrent_write(kComponent, __LINE__, "change_internal", "versions", c.id, c.id_type);
}

// A timestamp for a DETAIL: without its fraction when it has none.
std::string detail_time(Timestamp t) {
    std::string s = ts_text(t);
    if (s.size() > 7 && s.compare(s.size() - 7, 7, ".000000") == 0) s.resize(s.size() - 7);
    return s;
}

// No stored version shares time with the change [sd, ed].
TelkObjChangeError no_versions(const ChangeCall& c, std::size_t read) {
    const bool inverted = c.ed < c.sd;
    return TelkObjChangeError::no_source_versions().with_facts(
        inverted ? ERRCODE_INVALID_PARAMETER_VALUE : ERRCODE_OBJECT_NOT_IN_PREREQUISITE_STATE,
        inverted ? "The interval ends (" + detail_time(c.ed) + ") before it starts (" + detail_time(c.sd) + ")."
                 : object_text(c.obj, c.id, c.id_type) + " has no non-empty version that shares time with " +
                       detail_time(c.sd) + " .. " + detail_time(c.ed) +
                       (read == 0 ? "." : " (versions that only touch it do not count)."),
        inverted ? "Pass an sd before the ed."
                 : "Create the object first, or change it inside its history (a close ends its history).");
}

// Cuts, settles, shifts, splits, empties and merges (versions.hpp).
zeb::Result<void, TelkObjChangeError> rebuild(std::vector<Record>& olds, std::vector<Record>& news,
                                                        const ChangeCall& c) {
    Equality equality;
    RebuildHooks hooks;
    hooks.values_equal = [&](const Column& a, const Column& b) { return equality(a, b); };
    hooks.trace.enabled = tracing(zeb::kDebug3);
    hooks.trace.line = [](const std::string& s) { trace(zeb::kDebug3, kComponent, __LINE__, s); };
    hooks.check_interrupts = [] { zeb::check_for_interrupts(); };
    switch (rebuild_versions(olds, news, hooks)) {
        case RebuildStatus::Rebuilt: return {};
        case RebuildStatus::NothingTouched: return zeb::fail(no_versions(c, olds.size()));
        case RebuildStatus::Inconsistent: break;
    }
    return zeb::fail(TelkObjChangeError::rebuild_versions(c.obj.table_name)
                         .with_facts(ERRCODE_OBJECT_NOT_IN_PREREQUISITE_STATE,
                                     object_text(c.obj, c.id, c.id_type) + " has non-empty versions that overlap.",
                                     "Empty or shorten the overlapping versions; an exclusion constraint keeps them "
                                     "apart (see the README)."));
}

// The updates of stored versions, then the inserts: copies of stored
// versions first, then the new records.
std::uint64_t write_versions(zeb::spi::SpiContext& spi, const ChangeCall& c, const std::vector<Record>& olds,
                             const std::vector<Record>& news) {
    std::uint64_t touched = 0;
    for (const Record& o : olds) {
        zeb::check_for_interrupts();
        if (o.need_update) touched += update_version(spi, c.table, o, c.user);
    }
    std::string insert = "insert into " + c.table + " (" + column_list(c) + ") values (" +
                         CommaSeparated::placeholders(1, c.attrs.size()).str() + ")";
    check_no_nul(insert);
    for (const Record& o : olds) {
        zeb::check_for_interrupts();
        if (o.need_insert) touched += insert_version(spi, insert, o, c.user);
    }
    for (const Record& n : news) {
        zeb::check_for_interrupts();
        touched += insert_version(spi, insert, n, c.user);
    }
    return touched;
}

// A kind with versions: lock the object, read the versions the change
// touches, rebuild them, write the outcome.
ChangeResult change_versions(zeb::spi::SpiContext& spi, const ChangeCall& c) {
    // The stored versions are read as id, sd, ed followed by the entity
    // attributes: the catalogue must list id, sd and ed first.
    const auto& a = c.attrs;
    if (a.size() < 3 || a[0].attr_name != "id" || a[1].attr_name != "sd" || a[2].attr_name != "ed" ||
        c.entity.size() != a.size() - 3)
        return zeb::fail(TelkObjChangeError::rebuild_versions(c.obj.table_name)
                             .with_facts(ERRCODE_INVALID_OBJECT_DEFINITION,
                                         "Kind " + std::to_string(c.obj.id) +
                                             " is temporal, but obj_item does not list each of id, sd and ed once "
                                             "as columns of its table.",
                                         "Register id, sd and ed in obj_item for the kind."));
    std::vector<Record> news{change_record(c)};
    lock_object(c.table_oid, c.id, c.id_type);
    std::vector<Record> olds = ZEB_TRY(read_versions(spi, c));
    if (uses_transaction_snapshot()) refuse_unseen_versions(spi, c, olds);
    ZEB_TRY(rebuild(olds, news, c));
    return write_versions(spi, c, olds, news);
}

ChangeResult change_internal(const zeb::ZebFunctionCallInfo& fc, Oid id_type, int fixed_count) {
    const long nargs = fc.nargs();
    const long variadic = nargs - fixed_count;
    if (!variadic_as_array(fc)) require_even_pairs(static_cast<std::size_t>(variadic < 0 ? 0 : variadic));
    trace(zeb::kDebug3, kComponent, __LINE__,
          "tElK, change_internal. nargs: " + std::to_string(nargs) + ", variadic: " + std::to_string(variadic));

    auto spi = spi_start();
    const ChangeCall call = ZEB_TRY(read_change_call(fc, *spi, id_type, fixed_count));
    const std::uint64_t touched = call.obj.is_temporal ? ZEB_TRY(change_versions(*spi, call)) : change_in_place(*spi, call);
    spi->close();
    return touched;
}

Datum change_entry(const zeb::ZebFunctionCallInfo& fc, Oid id_type, int fixed_count, const char* name) {
    const auto start = std::chrono::steady_clock::now();
    ChangeResult r = change_internal(fc, id_type, fixed_count);
    if (!r.ok()) zeb::raise_error(kComponent, __LINE__, "tElK error try change object, err_code: ", r.error(), false);
    if (tracing(zeb::kDebug1))
        trace(zeb::kDebug1, kComponent, __LINE__,
              std::string("tElK, ") + name + ", touched " + std::to_string(r.value()) +
                  " record(s), duration: " + seconds_since(start) + " secs");
    return Int64GetDatum(static_cast<std::int64_t>(r.value()));
}

// The shared wrapper of the two local variants.
Datum change_local_common(const zeb::ZebFunctionCallInfo& fc, int fixed_count, const char* name) {
    return change_entry(fc, kInt8Oid, fixed_count, name);
}

}  // namespace
}  // namespace telk

ZEB_PG_FUNCTION(change_local, "telk::obj_change", "change_local: ") {
    return telk::change_local_common(fc, 5, "changed_local");
}
ZEB_PG_FUNCTION(change_local_reg, "telk::obj_change", "change_local_reg: ") {
    return telk::change_local_common(fc, 6, "change_local_reg");
}
ZEB_PG_FUNCTION(change_global, "telk::obj_change", "change_global: ") {
    return telk::change_entry(fc, telk::kUuidOid, 5, "changed_local");
}
ZEB_PG_FUNCTION(change_global_reg, "telk::obj_change", "change_global_reg: ") {
    return telk::change_entry(fc, telk::kUuidOid, 6, "changed_local");
}
