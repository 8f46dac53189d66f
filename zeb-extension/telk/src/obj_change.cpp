// Object change and version rebuilding: change_local, change_local_reg,
// change_global, change_global_reg (component telk::obj_change).
#include "zebx/bindings/pg.hpp"

extern "C" {
#include "catalog/pg_collation.h"
#include "catalog/pg_operator.h"
#include "utils/lsyscache.h"
#include "utils/catcache.h"
#include "utils/syscache.h"
#include "utils/timestamp.h"
#include "utils/typcache.h"
}

#include <chrono>
#include <cstdio>
#include <utility>

#include "telk/comma_separated.hpp"
#include "telk/obj.hpp"
#include "telk/obj_change.hpp"
#include "telk/reg_action.hpp"
#include "telk/telk.hpp"
#include "telk/versions.hpp"
#include "zebx/bindings/entry.hpp"
#include "zebx/bindings/guard.hpp"
#include "zebx/bindings/report.hpp"
#include "zebx/pure/panic.hpp"

namespace telk {
namespace {

constexpr const char* kComponent = "telk::obj_change";

constexpr const char* kSelectVersionsSql =
    "select {column_list} from {table}\n"
    "where id=$1 and tsrange(sd,ed,'[]') && tsrange($2,$3,'[]') and sd<>ed\n"
    "order by sd";
// Every version of the object, locked for the rest of the transaction, so
// that two changes of one object run one after the other: a second change
// waits here and then reads the versions the first one left.
constexpr const char* kLockVersionsSql = "select 1 from {table} where id=$1 for update";
constexpr const char* kUpdateVersionSql = "update {table} set ed=$3 where id=$1 and sd=$2 and ed>sd";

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

// The function of the operator `opname` over (type, type), looked up by name
// in the catalogue cache; InvalidOid when there is none or it has no
// function.
Oid operator_function(Oid type, const char* opname) {
    CatCList* list = SearchSysCacheList1(OPERNAMENSP, CStringGetDatum(opname));
    Oid result = InvalidOid;
    for (int i = 0; i < list->n_members; i++) {
        Form_pg_operator op = reinterpret_cast<Form_pg_operator>(GETSTRUCT(&list->members[i]->tuple));
        if (op->oprleft == type && op->oprright == type) {
            result = op->oprcode;
            break;
        }
    }
    ReleaseSysCacheList(list);
    return result;
}

Oid equality_function(Oid type) {
    Oid f = operator_function(type, "=");
    if (!OidIsValid(f)) f = operator_function(type, "==");
    if (!OidIsValid(f)) {
        // Types compared through a binary-compatible type's operator (varchar
        // through text's, for example) have no "=" of their own: the type's
        // default equality, as the type cache knows it.
        TypeCacheEntry* tc = lookup_type_cache(type, TYPECACHE_EQ_OPR);
        if (OidIsValid(tc->eq_opr)) f = get_opcode(tc->eq_opr);
    }
    return f;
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
            zeb::report(zeb::kNotice, kComponent, __LINE__,
                        "Unable to compare values " + std::to_string(a.column_value) + " and " +
                            std::to_string(b.column_value) + " by type " + std::to_string(type));
            return false;
        }
        const Datum x = a.column_value, y = b.column_value;
        return zeb::pg_guard([&] { return DatumGetBool(OidFunctionCall2Coll(fn, DEFAULT_COLLATION_OID, x, y)); });
    }

private:
    std::vector<std::pair<Oid, Oid>> cache_;
};

// ------------------------------------------------------------ writes

std::uint64_t update_version(zeb::spi::SpiContext& spi, const std::string& table, const Record& r,
                             std::optional<Datum> user_id) {
    std::string sql = kUpdateVersionSql;
    replace_all(sql, "{table}", table);
    zeb::spi::Arguments args{{r.id_value, r.id_type},
                             {TimestampGetDatum(r.sd), kTimestampOid},
                             {TimestampGetDatum(r.ed), kTimestampOid}};
    trace(zeb::kDebug2, kComponent, __LINE__, "tElK, update_version, sql: " + sql);
    if (tracing(zeb::kDebug2))
        trace(zeb::kDebug2, kComponent, __LINE__, "tElK, update_version, bindings: " + fmt_bindings(args));
    auto out = execute_cached(spi, sql, args);
    if (!out.ok())
        zeb::raise_message(kComponent, __LINE__,
                           "tElK error: update_version, err_code: " + std::to_string(out.error().code()));
    reg_action(spi, r.obj, r.id_value, r.id_type, TimestampGetDatum(r.sd), r.action, user_id);
    return out->processed();
}

std::uint64_t insert_version(zeb::spi::SpiContext& spi, const std::string& sql, const Record& r,
                             std::optional<Datum> user_id) {
    zeb::spi::Arguments args = zeb::spi::Arguments::with_capacity(3 + r.columns.size());
    args.push({r.id_value, r.id_type});
    args.push({TimestampGetDatum(r.sd), kTimestampOid});
    args.push({TimestampGetDatum(r.ed), kTimestampOid});
    for (const Column& c : r.columns)
        args.push({c.column_value_is_null ? std::nullopt : std::optional<Datum>(c.column_value), c.column_type});
    trace(zeb::kDebug2, kComponent, __LINE__, "tElK, insert_version, sql: " + sql);
    if (tracing(zeb::kDebug2))
        trace(zeb::kDebug2, kComponent, __LINE__, "tElK, insert_version, bindings: " + fmt_bindings(args));
    trace(zeb::kDebug2, kComponent, __LINE__, "tElK, insert_version, before insert new version");
    auto out = execute_cached(spi, sql, args);
    if (!out.ok())
        zeb::raise_message(kComponent, __LINE__,
                           "tElK error: insert_version, err_code: " + std::to_string(out.error().code()));
    reg_action(spi, r.obj, r.id_value, r.id_type, TimestampGetDatum(r.sd), r.action, user_id);
    return out->processed();
}

// ------------------------------------------------------------ change

ChangeResult change_internal(const zeb::ZebFunctionCallInfo& fc, Oid id_type, int fixed_count) {
    const long nargs = fc.nargs();
    const long variadic = nargs - fixed_count;
    const bool as_array = variadic_as_array(fc);
    if (!as_array && variadic % 2 != 0)
        zeb::raise_message(kComponent, __LINE__, "tElK, change_internal, argument list must have even number of elements");
    trace(zeb::kDebug3, kComponent, __LINE__,
          "tElK, change_internal. nargs: " + std::to_string(nargs) + ", variadic: " + std::to_string(variadic));

    auto spi = spi_start();
    FixedArguments fixed = take_fixed_arguments(fc, *spi, fixed_count);
    if (!fixed.id_value) zeb::raise_message(kComponent, __LINE__, "tElK, change_internal. id must be not null");
    const Datum id = *fixed.id_value;
    if (tracing(zeb::kDebug3))
        trace(zeb::kDebug3, kComponent, __LINE__, "tElK, change_internal. id: " + value_string_by_oid(id, id_type, ' ', false));

    const Timestamp S = fixed.sd ? DatumGetTimestamp(*fixed.sd) : zeb::pg_guard([] { return GetSQLLocalTimestamp(6); });
    const Timestamp E = fixed.ed ? DatumGetTimestamp(*fixed.ed) : kPlusInfinity;
    if (tracing(zeb::kDebug3)) {
        trace(zeb::kDebug3, kComponent, __LINE__, "tElK, change_internal. sd: " + ts_text(S));
        trace(zeb::kDebug3, kComponent, __LINE__, "tElK, change_internal. ed: " + ts_text(E));
    }

    const ObjInfo& obj = fixed.obj_info;
    std::vector<ObjAttr> attrs = fill_obj_attrs(*spi, obj.id, obj.table_name);
    VariadicArguments pairs = take_variadic_arguments(fc, fixed_count);
    if (as_array && pairs.n % 2 != 0)
        zeb::raise_message(kComponent, __LINE__, "tElK, change_internal, argument list must have even number of elements");
    if (tracing(zeb::kDebug3)) {
        std::string a = "[";
        for (std::size_t i = 0; i < attrs.size(); ++i)
            a += (i ? ", " : "") + std::string("ObjAttr { attr_name: \"") + attrs[i].attr_name +
                 "\", attr_type_oid: " + std::to_string(attrs[i].attr_type_oid) + ", attr_notnull: \"" +
                 attrs[i].attr_notnull + "\" }";
        trace(zeb::kDebug3, kComponent, __LINE__, "tElK, change_internal. attributes: " + a + "]");
        trace(zeb::kDebug3, kComponent, __LINE__, "tElK, change_internal. parsed params: " + variadic_to_string(pairs));
    }

    // Every sent name must be an entity attribute (not id, sd or ed); the
    // statements use the catalogue's spelling of it, quoted.
    std::vector<const ObjAttr*> entity;
    for (const auto& a : attrs)
        if (a.attr_name != "id" && a.attr_name != "sd" && a.attr_name != "ed") entity.push_back(&a);
    std::vector<const ObjAttr*> sent_attrs;
    for (std::size_t k = 0; k < pairs.n / 2; ++k) {
        std::string name = ascii_lower(sent_name(pairs, k));
        const ObjAttr* match = nullptr;
        for (const ObjAttr* a : entity)
            if (equal_ignore_ascii_case(a->attr_name, name)) {
                match = a;
                break;
            }
        if (match == nullptr) return zeb::fail(TelkObjChangeError::attribute_not_found(name));
        sent_attrs.push_back(match);
    }

    const std::string table = qualified_table(obj.table_name);
    const std::optional<Datum> user = fixed.user_id;

    if (!obj.is_temporal) {
        CommaSeparated sets;
        zeb::spi::Arguments args = zeb::spi::Arguments::with_capacity(1 + sent_attrs.size());
        args.push({id, id_type});
        for (std::size_t k = 0; k < sent_attrs.size(); ++k) {
            sets.push(quote_ident(sent_attrs[k]->attr_name) + "=$" + std::to_string(k + 2));
            const std::size_t v = 2 * k + 1;
            args.push({pairs.nulls[v] ? std::nullopt : std::optional<Datum>(pairs.values[v]), pairs.types[v]});
        }
        std::string sql = "update " + table + " set " + sets.str() + " where id=$1";
        trace(zeb::kDebug2, kComponent, __LINE__, "tElK, change_internal_nontemporal, sql: " + sql);
        if (tracing(zeb::kDebug2))
            trace(zeb::kDebug2, kComponent, __LINE__, "tElK, change_internal_nontemporal, bindings: " + fmt_bindings(args));
        auto out = execute_cached(*spi, sql, args);
        if (!out.ok())
            zeb::raise_message(kComponent, __LINE__,
                               "tElK error: change_internal_nontemporal, err_code: " + std::to_string(out.error().code()));
        const std::uint64_t n = out->processed();
        // An object that does not exist was not changed: nothing to record.
        if (n > 0) reg_action(*spi, obj.id, id, id_type, std::nullopt, kActionChange, user);
        spi->close();
        return n;
    }

    // The stored versions are read as id, sd, ed followed by the entity
    // attributes: the catalogue must list id, sd and ed first.
    if (attrs.size() < 3 || attrs[0].attr_name != "id" || attrs[1].attr_name != "sd" || attrs[2].attr_name != "ed" ||
        entity.size() != attrs.size() - 3)
        return zeb::fail(TelkObjChangeError::rebuild_versions(obj.table_name));

    // The new record.
    Record change;
    change.obj = obj.id;
    change.id_value = id;
    change.id_type = id_type;
    change.sd = S;
    change.ed = E;
    change.action = kActionChange;
    change.need_insert = true;
    for (const ObjAttr* a : entity) {
        trace(zeb::kDebug3, kComponent, __LINE__, "tElK, change_internal, looking for param '" + a->attr_name + "'");
        SentValue sv = find_sent_attribute(a->attr_name, pairs);
        Column c;
        c.column_name = a->attr_name;
        c.column_notnull = a->attr_notnull == "not null";
        switch (sv.kind) {
            case SentValue::Kind::Value:
                c.column_type = sv.type;
                c.column_value = sv.value;
                c.column_value_is_null = false;
                c.need_be_set = true;
                break;
            case SentValue::Kind::Null:
                c.column_type = a->attr_type_oid;
                c.need_be_set = true;
                break;
            case SentValue::Kind::NotSent: c.column_type = a->attr_type_oid; break;
        }
        change.columns.push_back(std::move(c));
    }
    std::vector<Record> news{change};
    if (tracing(zeb::kDebug3))
        trace(zeb::kDebug3, kComponent, __LINE__, "tElK, change_internal, new_records: " + to_string(news));

    CommaSeparated column_list;
    for (const auto& a : attrs) column_list.push(quote_ident(a.attr_name));

    // Lock every version of the object before reading the affected ones.
    {
        std::string lock = kLockVersionsSql;
        replace_all(lock, "{table}", table);
        trace(zeb::kDebug2, kComponent, __LINE__, "tElK, change_internal, lock versions, sql: " + lock);
        auto out = execute_cached(*spi, lock, zeb::spi::Arguments{{id, id_type}});
        if (!out.ok())
            zeb::raise_message(kComponent, __LINE__,
                               "tElK error: change_internal, select affecting version, err_code: " +
                                   std::to_string(out.error().code()));
    }

    std::string select = kSelectVersionsSql;
    replace_all(select, "{column_list}", column_list.str());
    replace_all(select, "{table}", table);
    zeb::spi::Arguments select_args{{id, id_type}, {TimestampGetDatum(S), kTimestampOid}, {TimestampGetDatum(E), kTimestampOid}};
    trace(zeb::kDebug2, kComponent, __LINE__, "tElK, change_internal, select affecting version, sql: " + select);
    if (tracing(zeb::kDebug2))
        trace(zeb::kDebug2, kComponent, __LINE__,
              "tElK, change_internal, select affecting version, bindings: " + fmt_bindings(select_args));
    auto selected = execute_cached(*spi, select, select_args);
    if (!selected.ok())
        zeb::raise_message(kComponent, __LINE__,
                           "tElK error: change_internal, select affecting version, err_code: " +
                               std::to_string(selected.error().code()));
    const std::uint64_t rows = selected->processed();
    const std::size_t ncols = attrs.size();
    trace(zeb::kDebug3, kComponent, __LINE__,
          "tElK, change_internal, object versions that intersect with the condition: " + std::to_string(rows) +
              ", columns in record: " + std::to_string(ncols));

    std::vector<Record> olds;
    if (rows > 0) {
        auto ds = selected->into_dataset();
        for (std::size_t c = 2; c <= 3; ++c) {
            auto t = ds.column_typeid(c);
            if (!t.ok()) zeb::panic("tElK error: can't retrieve column type");
            if (t.value() != kTimestampOid) return zeb::fail(TelkObjChangeError::rebuild_versions(obj.table_name));
        }
        std::vector<Column> templ;
        for (std::size_t c = 4; c <= ncols; ++c) {
            Column col;
            auto name = ds.column_name(c);
            if (!name.ok()) zeb::panic("tElK error: can't retrieve column name");
            col.column_name = std::string(name->view());
            if (zeb::check_utf8(col.column_name)) zeb::panic("tElK error: column name is not valid UTF-8");
            auto type = ds.column_typeid(c);
            if (!type.ok()) zeb::panic("tElK error: can't retrieve column type");
            col.column_type = type.value();
            for (const auto& a : attrs)
                if (equal_ignore_ascii_case(a.attr_name, col.column_name)) {
                    col.column_notnull = a.attr_notnull == "not null";
                    break;
                }
            templ.push_back(std::move(col));
        }
        olds.reserve(rows);
        for (std::uint64_t r = 0; r < rows; ++r) {
            auto t = ds.tuple(r);
            Record o;
            o.obj = obj.id;
            o.id_type = id_type;
            auto idv = t.binvalue(1);
            auto sdv = t.binvalue(2);
            auto edv = t.binvalue(3);
            if (!idv.ok() || !sdv.ok() || !edv.ok()) zeb::panic("can't error");
            // The select's own conditions rule out NULL id, sd and ed.
            if (!idv.value() || !sdv.value() || !edv.value())
                return zeb::fail(TelkObjChangeError::rebuild_versions(obj.table_name));
            o.id_value = *idv.value();
            o.sd = DatumGetTimestamp(*sdv.value());
            o.ed = DatumGetTimestamp(*edv.value());
            o.columns = templ;
            for (std::size_t c = 4; c <= ncols; ++c) {
                auto v = t.binvalue(c);
                if (!v.ok()) zeb::panic("can't error");
                Column& col = o.columns[c - 4];
                col.column_value_is_null = !v.value();
                col.column_value = v.value().value_or(0);
            }
            if (tracing(zeb::kDebug3))
                trace(zeb::kDebug3, kComponent, __LINE__, "tElK, change_internal, version: " + to_string(o));
            olds.push_back(std::move(o));
        }
    }
    if (olds.empty()) return zeb::fail(TelkObjChangeError::no_source_versions());

    RebuildTrace rtrace;
    rtrace.enabled = tracing(zeb::kDebug3);
    rtrace.line = [](const std::string& s) { trace(zeb::kDebug3, kComponent, __LINE__, s); };
    Equality equality;
    rebuild_versions(olds, news, [&](const Column& a, const Column& b) { return equality(a, b); }, rtrace);

    std::uint64_t touched = 0;
    for (const Record& o : olds)
        if (o.need_update) touched += update_version(*spi, table, o, user);

    std::string insert = "insert into " + table + " (" + column_list.str() + ") values (" +
                         CommaSeparated::placeholders(1, ncols).str() + ")";
    check_no_nul(insert);
    for (const Record& o : olds)
        if (o.need_insert) touched += insert_version(*spi, insert, o, user);
    for (const Record& n : news) touched += insert_version(*spi, insert, n, user);

    spi->close();
    return touched;
}

std::string seconds_since(std::chrono::steady_clock::time_point start) {
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.9f", secs);
    return buf;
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
