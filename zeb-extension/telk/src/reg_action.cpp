// Action registration (component telk::reg_action).
#include "zebx/bindings/pg.hpp"

#include <unistd.h>

#include <string>

#include "telk/reg_action.hpp"
#include "telk/registry_schema.hpp"
#include "zebx/bindings/report.hpp"

namespace telk {
namespace {
constexpr const char* kComponent = "telk::reg_action";

// The catalogue's objects (obj, action, uref) are those of the registry's
// schema, operators and functions those of pg_catalog, whatever the caller's
// search_path holds ($8 is an int4: an "=" for (oid, integer) anywhere on
// the path would match it better than pg_catalog's oid = oid).
constexpr char kSql[] =
    "\n"
    "with action_to_registrate as (\n"
    "    select\n"
    "        {registry}.uref($1,$2) as r_object,\n"
    "        coalesce($3,pg_catalog.clock_timestamp()) as lnk_dt,\n"
    "        pg_catalog.clock_timestamp() as fct_dt,\n"
    "        $4 as action,\n"
    "        d.datname as \"database\", $5 as schema,\n"
    "        current_user as dbuser,\n"
    "        $6 as pid,\n"
    "        $7 as userid\n"
    "    from {registry}.obj o, pg_catalog.pg_database d\n"
    "    where o.id OPERATOR(pg_catalog.=) $1 and o.is_logging and d.oid OPERATOR(pg_catalog.=) $8)\n"
    "insert into {registry}.action (r_object,lnk_dt,fct_dt,action,\"database\",schema,dbuser,pid,userid)\n"
    "select r_object,lnk_dt,fct_dt,action,\"database\",schema,dbuser,pid,userid\n"
    "from action_to_registrate";
}  // namespace

const std::string_view kRegActionSql{kSql, sizeof(kSql) - 1};

void reg_action(zeb::spi::SpiContext& spi, std::int64_t kind_id, Datum id_value, Oid id_type,
                std::optional<Datum> link_time, std::int64_t action, std::optional<Datum> user_id) {
    const std::string sql = in_registry(kRegActionSql);
    if (tracing(zeb::kDebug2)) trace(zeb::kDebug2, kComponent, __LINE__, "tElK, reg_action, sql: " + sql);
    zeb::spi::Arguments args{
        {Int64GetDatum(kind_id), kInt8Oid},
        {id_value, id_type},
        {link_time, kTimestampOid},
        {Int64GetDatum(action), kInt8Oid},
        {std::nullopt, kVarcharOid},
        {Int32GetDatum(static_cast<std::int32_t>(getpid())), kInt4Oid},
        {user_id, kUuidOid},
        {ObjectIdGetDatum(MyDatabaseId), kInt4Oid},
    };
    if (tracing(zeb::kDebug2))
        trace(zeb::kDebug2, kComponent, __LINE__, "tElK, reg_action, bindings: " + fmt_bindings(args));
    auto out = execute_cached(spi, sql, args);
    if (!out.ok())
        zeb::raise_message(kComponent, __LINE__, "tElK error: Insert, err_code: " + std::to_string(out.error().code()));
}

}  // namespace telk
