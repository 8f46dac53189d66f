// The references held in other sessions' temporary tables, which the pass
// cannot read: the table that those sessions' triggers fill, and the
// references of sessions that have ended.
#include "zebx/bindings/pg.hpp"

#include "vacuum_pass.hpp"
#include "vombra/references.hpp"
#include "zebx/pure/panic.hpp"

namespace vombra::vacuum_pass {

// The extension's own table of temporary references (a table of that name
// that is not the extension's is not read).
zeb::Result<void, VvacuumError> Pass::find_temp_registry() {
    const char* ctx = "vombra vacuum error while fill db table";
    const auto set = ZEB_TRY(exec("select n.nspname from pg_catalog.pg_class c"
                                  " join pg_catalog.pg_namespace n on n.oid = c.relnamespace"
                                  " join pg_catalog.pg_depend d on d.classid = 'pg_catalog.pg_class'::pg_catalog.regclass"
                                  "  and d.objid = c.oid and d.deptype = 'e'"
                                  " join pg_catalog.pg_extension e on e.oid = d.refobjid"
                                  " where e.extname = 'vombra' and c.relname = 'vombra_temp_references'",
                                  ctx))
                         .into_dataset();
    temp_refs_.clear();
    if (set.rows() > 0) temp_refs_ = quote_ident(ZEB_TRY(text_at(set, 0, 1, ctx))) + ".vombra_temp_references";
    return {};
}

// Takes out of the table the references of sessions that have ended (their
// temporary tables are gone): their files become candidates of this pass,
// moved if nothing else names them.
zeb::Result<void, VvacuumError> Pass::release_ended_sessions() {
    released_.clear();
    if (temp_refs_.empty()) return {};
    const char* ctx = "vombra vacuum error while release references of ended sessions";
    const auto sessions =
        ZEB_TRY(exec("select distinct pid, temp_schema from " + temp_refs_, ctx)).into_dataset();
    std::string ended;
    for (std::uint64_t i = 0; i < sessions.rows(); ++i) {
        zeb::check_for_interrupts();
        const std::string pid = ZEB_TRY(text_at(sessions, i, 1, ctx));
        const std::string nsp = ZEB_TRY(text_at(sessions, i, 2, ctx));
        if (temp_session_alive(static_cast<int>(parse_oid(pid)), parse_oid(nsp))) continue;
        ended += (ended.empty() ? "(" : ", (") + pid + ", " + nsp + ")";
    }
    if (ended.empty()) return {};
    const auto gone = ZEB_TRY(exec("delete from " + temp_refs_ + " where (pid, temp_schema) in (" + ended +
                                       ") returning ref::pg_catalog.text",
                                   ctx))
                          .into_dataset();
    for (std::uint64_t i = 0; i < gone.rows(); ++i) {
        zeb::check_for_interrupts();
        released_.push_back(ZEB_TRY(uuid_at(gone, i, ctx)));
    }
    debug1("vombra vacuum: " + std::to_string(released_.size()) +
           " references of ended sessions' temporary tables to examine");
    return {};
}

// The references that live sessions recorded for their temporary tables.
zeb::Result<void, VvacuumError> Pass::insert_temp_references(bool candidates_only) {
    if (temp_refs_.empty()) return {};
    std::string sql = "insert into " + db_table_ + " (db_uuid) select r.ref from " + temp_refs_ + " r";
    if (candidates_only) sql += " where exists (select from " + fs_table_ + " f where f.fs_uuid = r.ref)";
    ZEB_TRY(exec(sql, "vombra vacuum error while fill db table"));
    return {};
}

// Other sessions' temporary tables able to hold values whose recording
// triggers are missing or disabled (dropped by their owner, or made before
// the extension's update): what they hold is not kept.
zeb::Result<void, VvacuumError> Pass::warn_unwatched_temp_tables(const std::vector<Oid>& holders) {
    std::string list;
    for (Oid t : holders) list += (list.empty() ? "" : ",") + std::to_string(t);
    const char* ctx = "vombra vacuum error while fill db table";
    const auto set =
        ZEB_TRY(exec("select pg_catalog.count(*) from pg_catalog.pg_class c"
                     " where c.relpersistence = 't' and c.relkind in ('r', 'p')"
                     " and c.relnamespace <> pg_catalog.pg_my_temp_schema()"
                     " and exists (select from pg_catalog.pg_attribute a where a.attrelid = c.oid and a.attnum > 0"
                     "  and not a.attisdropped and a.atttypid in (" + list + "))"
                     " and (select pg_catalog.count(*) from pg_catalog.pg_trigger g where g.tgrelid = c.oid"
                     "  and g.tgenabled <> 'D'"
                     "  and g.tgname in ('vombra_temp_references_insert', 'vombra_temp_references_update')) < 2",
                     ctx))
            .into_dataset();
    const std::string n = set.rows() > 0 ? ZEB_TRY(text_at(set, 0, 1, ctx)) : std::string("0");
    if (n != "0")
        warning("vombra vacuum: " + n +
                " temporary table(s) of other sessions can hold vombra values but do not record them (their"
                " triggers vombra_temp_references_insert and vombra_temp_references_update are missing or"
                " disabled); the values only they hold are not kept");
    return {};
}

// The released references become candidates beside the window's files.
zeb::Result<void, VvacuumError> Pass::add_released_candidates() {
    if (released_.empty()) return {};
    ZEB_TRY(exec_uuids("insert into " + fs_table_ + " (fs_uuid) select distinct u from pg_catalog.unnest($1) u" +
                           " where not exists (select from " + fs_table_ + " f where f.fs_uuid = u)",
                       released_, "vombra vacuum error while release references of ended sessions"));
    released_.clear();
    return {};
}

}  // namespace vombra::vacuum_pass
