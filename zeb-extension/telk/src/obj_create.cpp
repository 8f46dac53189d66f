// Object creation: create_local, create_local_reg, create_global,
// create_global_reg (component telk::obj_create).
#include "zebx/bindings/pg.hpp"

extern "C" {
#include "utils/fmgrprotos.h"
#include "utils/timestamp.h"
}

#include <chrono>
#include <cstring>

#include "telk/comma_separated.hpp"
#include "telk/obj.hpp"
#include "telk/object_lock.hpp"
#include "telk/registry_schema.hpp"
#include "telk/reg_action.hpp"
#include "telk/statement_cache.hpp"
#include "telk/telk.hpp"
#include "zebx/bindings/entry.hpp"
#include "zebx/bindings/guard.hpp"
#include "zebx/bindings/memory.hpp"
#include "zebx/bindings/report.hpp"
#include "zebx/pure/panic.hpp"
#include "zebx/pure/quote.hpp"

namespace telk {
namespace {

constexpr const char* kComponent = "telk::obj_create";

// The non-empty versions of the object that share time with the new one
// [$2, $3), the new one included: one probe for the version before $2 (the
// first entry of the index backwards from $2) and a range scan up to $3,
// along the partial index (id, sd) WHERE sd < ed, whatever the length of
// the history (execute_probe). Operators are pg_catalog's, never found
// through the caller's search_path (obj.cpp).
std::string overlap_sql(const std::string& table) {
    return "select pg_catalog.count(*) from " + table +
           "\nwhere id OPERATOR(pg_catalog.=) $1 and sd OPERATOR(pg_catalog.<) ed and sd OPERATOR(pg_catalog.<) $3"
           " and ed OPERATOR(pg_catalog.>) $2\n"
           "and sd OPERATOR(pg_catalog.>=) coalesce((select sd from " + table +
           " where id OPERATOR(pg_catalog.=) $1 and sd OPERATOR(pg_catalog.<) ed and sd OPERATOR(pg_catalog.<) $2"
           " order by sd desc limit 1),'-infinity')";
}

struct Created {
    Datum value = 0;
    bool is_null = false;
};

std::string nulls_text(const VariadicArguments& v) {
    std::string s = "[";
    for (std::size_t i = 0; i < v.n; ++i) s += (i ? ", " : "") + std::string(v.nulls[i] ? "true" : "false");
    return s + "]";
}

std::string types_text(const VariadicArguments& v) {
    std::string s = "[";
    for (std::size_t i = 0; i < v.n; ++i) s += (i ? ", " : "") + std::to_string(v.types[i]);
    return s + "]";
}

// The attribute of the kind that a sent name stands for, or nothing.
const ObjAttr* find_attr(const std::vector<ObjAttr>& attrs, std::string_view name) {
    for (const auto& a : attrs)
        if (equal_ignore_ascii_case(a.attr_name, name)) return &a;
    return nullptr;
}

// A new version of a temporal object must not share time with another
// non-empty version of it: the object is locked (object_lock.hpp), so that
// a concurrent create, change or close of it is either seen here or waits.
void refuse_overlap(zeb::spi::SpiContext& spi, const std::string& table, Datum id, Oid id_type, Datum sd, Datum ed) {
    if (!(DatumGetTimestamp(sd) < DatumGetTimestamp(ed))) return;  // an empty version overlaps nothing
    const std::string sql = overlap_sql(table);
    zeb::spi::Arguments args{{id, id_type}, {sd, kTimestampOid}, {ed, kTimestampOid}};
    trace(zeb::kDebug2, kComponent, __LINE__, "tElK, create_internal, overlap check, sql: " + sql);
    const char* const what = "create_internal, overlap check";
    const std::int64_t overlapping = count_result(execute_probe(spi, sql, args, false), kComponent, __LINE__, what);
    // Under REPEATABLE READ and SERIALIZABLE the count above does not see a
    // version that another transaction committed after this one began (it
    // held the object's lock meanwhile, or it committed before this call):
    // the latest committed state tells, and such a conflict is a
    // serialization failure, to be retried as the server's own are.
    if (overlapping <= 1 && uses_transaction_snapshot()) {
        if (count_result(execute_probe(spi, sql, args, true), kComponent, __LINE__, what) > 1)
            throw concurrent_write(kComponent, __LINE__, "create_internal", "a version", id, id_type);
    }
    if (overlapping > 1)
        // The condition an exclusion constraint on (id, tsrange(sd, ed))
        // would report, with its code.
        throw zeb::ReportedError(kComponent, __LINE__,
                                 "tElK, create_internal, the new version from " +
                                     timestamp_to_string(sd, kTimestampFormat) + " to " +
                                     timestamp_to_string(ed, kTimestampFormat) + " overlaps a version of object " +
                                     value_string_by_oid(id, id_type, ' ', false))
            .with_sqlstate(ERRCODE_EXCLUSION_VIOLATION);
}

[[noreturn]] void odd_pairs(std::size_t count) {
    throw zeb::ReportedError(kComponent, __LINE__,
                             "tElK, create_internal, argument list must have even number of elements")
        .with_sqlstate(ERRCODE_INVALID_PARAMETER_VALUE)
        .with_detail(count == 1 ? std::string("1 argument follows the fixed ones.")
                                : std::to_string(count) + " arguments follow the fixed ones.")
        .with_hint("Send attributes as name/value pairs: a value after every name.");
}

Created create_internal(const zeb::ZebFunctionCallInfo& fc, Oid id_type, int fixed_count) {
    const long nargs = fc.nargs();
    const long variadic = nargs - fixed_count;
    const bool as_array = variadic_as_array(fc);
    if (!as_array && variadic % 2 != 0) odd_pairs(static_cast<std::size_t>(variadic));
    trace(zeb::kDebug3, kComponent, __LINE__,
          "tElK, create_internal. nargs: " + std::to_string(nargs) + ", variadic: " + std::to_string(variadic));

    // The uuid result must outlive the SPI connection: it belongs to the
    // caller's context.
    std::uint8_t* uuid_result = nullptr;
    if (id_type == kUuidOid) {
        uuid_result = zeb::PallocSlice::bytes_zeroed(zeb::caller_context(), 16).data;
        if (uuid_result == nullptr) zeb::panic("No memory for 16bytes");
    }

    auto spi = spi_start();
    FixedArguments fixed = take_fixed_arguments(fc, *spi, fixed_count);
    VariadicArguments pairs = take_variadic_arguments(fc, fixed_count);
    if (as_array && pairs.n % 2 != 0) odd_pairs(pairs.n);
    if (tracing(zeb::kDebug3))
        trace(zeb::kDebug3, kComponent, __LINE__,
              "tElK, create_internal. Args: values: " + variadic_to_string(pairs) + ", types: " + types_text(pairs) +
                  ", nulls: " + nulls_text(pairs));

    const ObjInfo& obj = fixed.obj_info;
    const KindTable kind_table = resolve_kind_table(obj.table_name);
    const std::string& table = kind_table.qualified;

    CommaSeparated attr_list;
    zeb::spi::Arguments params = zeb::spi::Arguments::with_capacity(3 + pairs.n / 2);
    if (fixed.id_value) {
        attr_list.push("id");
        params.push({fixed.id_value, id_type});
    }
    if (obj.is_temporal && fixed.sd) {
        attr_list.push("sd");
        params.push({fixed.sd, kTimestampOid});
    }
    if (obj.is_temporal && fixed.ed) {
        attr_list.push("ed");
        params.push({fixed.ed, kTimestampOid});
    }
    if (pairs.n >= 2) {
        // Sent names become columns only through the kind's catalogue: the
        // statement gets the catalogue's name as a quoted identifier.
        std::vector<ObjAttr> attrs = fill_obj_attrs(*spi, obj.id, obj.table_name);
        for (std::size_t k = 0; k < pairs.n / 2; ++k) {
            zeb::check_for_interrupts();
            std::string name = sent_name(pairs, k);
            const ObjAttr* attr = find_attr(attrs, name);
            if (attr == nullptr)
                throw zeb::ReportedError(kComponent, __LINE__,
                                         "tElK, create_internal, attribute '" + name +
                                             "' is not found among the object attributes")
                    .with_sqlstate(ERRCODE_UNDEFINED_COLUMN)
                    .with_detail(attributes_detail(obj, attrs, false))
                    .with_hint("Register the attribute in obj_item, or send one of the kind's attributes.");
            attr_list.push(quote_ident(attr->attr_name));
            const std::size_t v = 2 * k + 1;
            params.push({pairs.nulls[v] ? std::nullopt : std::optional<Datum>(pairs.values[v]), pairs.types[v]});
        }
    }
    CommaSeparated values_list = CommaSeparated::placeholders(1, params.size());
    if (tracing(zeb::kDebug3))
        trace(zeb::kDebug3, kComponent, __LINE__,
              "tElK, create_internal, tokens: (\"{table}\", \"" + table + "\"), (\"{attr_list}\", \"" +
                  attr_list.str() + "\"), (\"{values_par_list}\", \"" + values_list.str() + "\")");

    // The object is locked before its new version is written when its id is
    // known, after the insert when the table's default makes it.
    if (obj.is_temporal && fixed.id_value) lock_object(kind_table.oid, *fixed.id_value, id_type);
    std::string sql = "insert into " + table + " (" + attr_list.str() + ") values (" + values_list.str() +
                      (obj.is_temporal ? ") returning id, sd, ed" : ") returning id, null::timestamp");
    trace(zeb::kDebug2, kComponent, __LINE__, "tElK, create_internal, sql: " + sql);
    if (tracing(zeb::kDebug2))
        trace(zeb::kDebug2, kComponent, __LINE__, "tElK, create_internal, bindings: " + fmt_bindings(params));
    auto out = execute_cached(*spi, sql, params);
    if (!out.ok())
        zeb::raise_message(kComponent, __LINE__, "tElK error: Insert, err_code: " + std::to_string(out.error().code()));
    if (!out->is_dataset() || out->processed() != 1)
        // A BEFORE trigger or a rule of the kind's table made the insert
        // write no row (or more than one).
        throw zeb::ReportedError(kComponent, __LINE__,
                                 "tElK error: Incorrect return. May be only one. SQL return: " +
                                     std::to_string(out->processed()))
            .with_sqlstate(ERRCODE_OBJECT_NOT_IN_PREREQUISITE_STATE)
            .with_detail("The insert into " + table + " returned " + std::to_string(out->processed()) +
                         " rows instead of one.")
            .with_hint("A trigger or a rule of the kind's table changes what an insert writes.");
    auto ds = out->into_dataset();
    auto row = ds.tuple(0);
    auto id = row.binvalue(1);
    if (!id.ok()) zeb::panic("cannot return error");
    auto sd = row.binvalue(2);
    if (!sd.ok()) zeb::panic("cannot return error");
    if (obj.is_temporal && id.value()) {
        auto ed = row.binvalue(3);
        if (!ed.ok()) zeb::panic("cannot return error");
        if (!fixed.id_value) lock_object(kind_table.oid, *id.value(), id_type);
        if (sd.value() && ed.value()) refuse_overlap(*spi, table, *id.value(), id_type, *sd.value(), *ed.value());
    }

    Created result;
    if (!id.value()) {
        // Nothing to log against and nothing to return: SQL NULL.
        result.is_null = true;
    } else {
        reg_action(*spi, obj.id, *id.value(), id_type, sd.value(), kActionCreate,
                   fixed_count == 6 ? fixed.user_id : std::nullopt);
        if (id_type == kUuidOid) {
            std::memcpy(uuid_result, reinterpret_cast<const void*>(*id.value()), 16);
            result.value = reinterpret_cast<Datum>(uuid_result);
        } else {
            result.value = *id.value();
        }
    }
    spi->close();
    return result;
}

// The created id as the completion line shows it: a uuid by its text (its
// Datum is an address in the backend, which a client must not learn), a
// bigint by its value.
std::string created_id_text(const Created& c, Oid id_type) {
    if (c.is_null || id_type != UUIDOID) return std::to_string(static_cast<std::uint64_t>(c.value));
    const Datum v = c.value;
    char* text = zeb::pg_guard([&] { return DatumGetCString(DirectFunctionCall1(uuid_out, v)); });
    std::string out(text);
    zeb::pg_guard([&] { pfree(text); });
    return out;
}

Datum create_entry(const zeb::ZebFunctionCallInfo& fc, Oid id_type, int fixed_count) {
    const auto start = std::chrono::steady_clock::now();
    Created c = create_internal(fc, id_type, fixed_count);
    if (tracing(zeb::kDebug1))
        trace(zeb::kDebug1, kComponent, __LINE__,
              "tElK, created id: " + created_id_text(c, id_type) + ", duration: " + seconds_since(start) + " secs");
    if (c.is_null) return fc.return_null();
    return c.value;
}

}  // namespace
}  // namespace telk

ZEB_PG_FUNCTION(create_local, "telk::obj_create", "create_local: ") {
    return telk::create_entry(fc, telk::kInt8Oid, 5);
}
ZEB_PG_FUNCTION(create_local_reg, "telk::obj_create", "create_local_reg: ") {
    return telk::create_entry(fc, telk::kInt8Oid, 6);
}
ZEB_PG_FUNCTION(create_global, "telk::obj_create", "create_global: ") {
    return telk::create_entry(fc, telk::kUuidOid, 5);
}
ZEB_PG_FUNCTION(create_global_reg, "telk::obj_create", "create_global_reg: ") {
    return telk::create_entry(fc, telk::kUuidOid, 6);
}
