// Object close: close_local, close_global (component telk::obj_close).
#include "zebx/bindings/pg.hpp"

extern "C" {
#include "utils/timestamp.h"
}

#include <chrono>

#include "telk/obj.hpp"
#include "telk/object_lock.hpp"
#include "telk/registry_schema.hpp"
#include "telk/reg_action.hpp"
#include "telk/statement_cache.hpp"
#include "telk/telk.hpp"
#include "zebx/bindings/entry.hpp"
#include "zebx/bindings/guard.hpp"
#include "zebx/bindings/report.hpp"
#include "zebx/pure/panic.hpp"

namespace telk {
namespace {

// Component name passed to every trace, error and count check in this file.
constexpr const char* kComponent = "telk::obj_close";

// Under REPEATABLE READ and SERIALIZABLE the update above does not see a
// version that another transaction committed after this one began: on the
// latest committed state, no version of the object may still be open after
// the close time. One left open is a serialization failure, to be retried
// as the server's own are.
void refuse_unseen_versions(zeb::spi::SpiContext& spi, const std::string& table, Datum id, Oid id_type,
                            Datum close_time) {
    // Counts the non-empty versions of the id that end after the close time. The update has
    // already closed every version it saw, setting ed to at most the close time or to sd, so any
    // row counted here is one it could not see.
    const std::string sql = "select pg_catalog.count(*) from " + table +
                            " where id OPERATOR(pg_catalog.=) $1 and ed OPERATOR(pg_catalog.>) sd"
                            " and ed OPERATOR(pg_catalog.>) $2";
    zeb::spi::Arguments args{{id, id_type}, {close_time, kTimestampOid}};
    // Example: close time 10:00 and a version from 09:00 to infinity, committed elsewhere after
    // this snapshot, gives a count of 1 and the close is refused.
    if (count_result(execute_cached_latest(spi, sql, args), kComponent, __LINE__, "close_internal") > 0)
        throw concurrent_write(kComponent, __LINE__, "close_internal", "a version", id, id_type);
}

// Returns the number of rows touched. Temporal kinds have their open versions cut off at the close
// time, and other kinds have their rows deleted.
std::uint64_t close_internal(const zeb::ZebFunctionCallInfo& fc, Oid id_type) {
    const long nargs = fc.nargs();
    if (nargs < 0)
        zeb::raise_error(kComponent, __LINE__, "close_internal argument count: ",
                         zeb::FunctionCallInfoError::negative_arg_size(nargs), false);
    trace(zeb::kDebug3, kComponent, __LINE__, "tElK, close_internal. nargs: " + std::to_string(nargs));

    auto spi = spi_start();

    // Builds the prefix for argument parsing errors; argument 4 gets its own wording.
    const LeadingArguments l = take_leading_arguments(fc, kComponent, [](std::size_t i) -> std::string {
        return i == 4 ? "take_fixed_arguments argument 4 parsing: "
                      : "take_fixed_arguments_close argument " + std::to_string(i) + " parsing: ";
    });
    const auto& raw = l.raw;

    ObjInfo obj = refine_obj_id(*spi, l.kind, l.table_name);
    trace(zeb::kDebug3, kComponent, __LINE__,
          "tElK, close_internal. After refine obj. Obj_id: " + std::to_string(obj.id) + ", table: " + obj.table_name);
    // raw[0] is the id, raw[1] the optional close time and raw[2] the optional user passed on to
    // the action log.
    if (!raw[0])
        throw zeb::ReportedError(kComponent, __LINE__, "tElK, close_internal. id must be not null")
            .with_sqlstate(ERRCODE_NULL_VALUE_NOT_ALLOWED)
            .with_hint("Pass the id of the object to close.");
    const Datum id = *raw[0];
    const std::optional<Datum> user = raw[2];
    if (tracing(zeb::kDebug3))
        trace(zeb::kDebug3, kComponent, __LINE__, "tElK, close_internal. id: " + value_string_by_oid(id, id_type, ' ', false));

    const KindTable kind_table = resolve_kind_table(obj.table_name);
    const std::string& table_q = kind_table.qualified;
    std::optional<Datum> close_time;
    std::string sql;
    zeb::spi::Arguments args;
    if (obj.is_temporal) {
        // Without a given time, the current local timestamp at microsecond precision (typmod 6) is
        // used.
        close_time = raw[1] ? *raw[1] : TimestampGetDatum(zeb::pg_guard([] { return GetSQLLocalTimestamp(6); }));
        if (tracing(zeb::kDebug3))
            trace(zeb::kDebug3, kComponent, __LINE__,
                  "tElK, close_internal. ed: " + timestamp_to_string(*close_time, kTimestampFormat));
        // A close waits for a change of the same object (object_lock.hpp)
        // and then sees the versions that change made.
        lock_object(kind_table.oid, id, id_type);
        // Operators are pg_catalog's (obj.cpp); greatest() compares through
        // the type's own ordering, not through an operator found by name.
        sql = "update " + table_q +
              " set ed=greatest($2,sd) where id OPERATOR(pg_catalog.=) $1 and ed OPERATOR(pg_catalog.>) sd"
              " and ed OPERATOR(pg_catalog.>) $2";
        // With $2 = 10:00, a version from 09:00 to infinity gets ed 10:00, and one starting at
        // 11:00 gets ed = sd = 11:00, empty rather than reversed. Versions already ending by
        // 10:00, or already empty, are left alone.
        args = zeb::spi::Arguments{{id, id_type}, {close_time, kTimestampOid}};
    } else {
        // Non-temporal kinds have no versions: every row of the id goes, and close_time stays
        // empty.
        sql = "delete from " + table_q + " where id OPERATOR(pg_catalog.=) $1";
        args = zeb::spi::Arguments{{id, id_type}};
    }
    trace(zeb::kDebug2, kComponent, __LINE__, "tElK, close_internal, sql: " + sql);
    if (tracing(zeb::kDebug2))
        trace(zeb::kDebug2, kComponent, __LINE__, "tElK, close_internal, bindings: " + fmt_bindings(args));
    // A failed statement raises an error with its code, so n below is only read on success.
    auto out = execute_cached(*spi, sql, args);
    if (!out.ok())
        zeb::raise_message(kComponent, __LINE__, "tElK error: close_internal, err_code: " + std::to_string(out.error().code()));
    // Zero when the id has no open version or no row at all.
    const std::uint64_t n = out->processed();
    // Runs after the update, so it only has to find versions that the update's snapshot missed.
    if (obj.is_temporal && uses_transaction_snapshot()) refuse_unseen_versions(*spi, table_q, id, id_type, *close_time);
    // Logged only when something changed; a missing close_time lets the action's link time fall
    // back to the clock in reg_action's SQL.
    if (n > 0) reg_action(*spi, obj.id, id, id_type, close_time, kActionClose, user);
    spi->close();
    return n;
}

Datum close_entry(const zeb::ZebFunctionCallInfo& fc, Oid id_type) {
    // The start time is taken only to report the call's duration in the debug trace.
    const auto start = std::chrono::steady_clock::now();
    const std::uint64_t n = close_internal(fc, id_type);
    if (tracing(zeb::kDebug1))
        trace(zeb::kDebug1, kComponent, __LINE__,
              "tElK, closed_local, touched " + std::to_string(n) + " record(s), duration: " + seconds_since(start) +
                  " secs");
    // The count goes back to SQL as a bigint.
    return Int64GetDatum(static_cast<std::int64_t>(n));
}

}  // namespace
}  // namespace telk

// close_local closes objects with bigint ids; close_global closes objects with uuid ids.
ZEB_PG_FUNCTION(close_local, "telk::obj_close", "close_local: ") { return telk::close_entry(fc, telk::kInt8Oid); }
ZEB_PG_FUNCTION(close_global, "telk::obj_close", "close_global: ") { return telk::close_entry(fc, telk::kUuidOid); }
