// The vacuum pass's collection of references: the types that can hold a
// vombra value, the columns of those types, their values and the
// constants of stored expressions, all put into the reference table.
#include "zebx/bindings/pg.hpp"

extern "C" {
#include "utils/lsyscache.h"
#include "utils/snapmgr.h"
}

#include <algorithm>
#include <unordered_set>

#include "vacuum_pass.hpp"
#include "vombra/references.hpp"
#include "vombra/vacuum_tables.hpp"
#include "zebx/pure/quote.hpp"

namespace vombra::vacuum_pass {

// Collects every reference into the reference table; with
// `candidates_only`, only those that name a file of the file table. The
// rows of other sessions' temporary tables cannot be read: their
// references come from the table that those sessions' triggers fill.
zeb::Result<std::optional<std::string>, VvacuumError> Pass::collect_references(bool candidates_only) {
    if (!ZEB_TRY(find_vombra_type())) return std::optional<std::string>{};
    const auto holders = ZEB_TRY(holder_types());
    auto cols = ZEB_TRY(holder_columns(holders));
    cols.erase(std::remove_if(cols.begin(), cols.end(), [](const RefColumn& c) { return c.foreign_temp; }),
               cols.end());
    ZEB_TRY(find_temp_registry());
    if (!candidates_only) {
        ZEB_TRY(release_ended_sessions());
        ZEB_TRY(warn_unwatched_temp_tables(holders));
    }
    ZEB_TRY(insert_column_references(cols, candidates_only));
    ZEB_TRY(insert_constant_references(holders));
    ZEB_TRY(insert_temp_references(candidates_only));
    VOMBRA_TRACE(kComponent, "vombra vacuum collect db uuid cols: " + std::to_string(cols.size()));
    return std::optional<std::string>{};
}

zeb::Result<bool, VvacuumError> Pass::find_vombra_type() {
    const char* ctx = "vombra vacuum error while fill db table";
    auto out = ZEB_TRY(exec("select t.oid, n.nspname from pg_catalog.pg_extension e "
                            "join pg_catalog.pg_type t on t.typnamespace = e.extnamespace "
                            "join pg_catalog.pg_namespace n on n.oid = e.extnamespace "
                            "where e.extname = 'vombra' and t.typname = 'vombra'",
                            ctx));
    const auto set = out.into_dataset();
    if (set.rows() == 0) return false;
    vombra_type_ = parse_oid(ZEB_TRY(text_at(set, 0, 1, ctx)));
    vombra_schema_ = ZEB_TRY(text_at(set, 0, 2, ctx));
    return true;
}

// The vombra type and every type that can hold one of its values: domains,
// arrays and composite types (relations' row types) over such types, and
// ranges and multiranges. The catalogue's edges are read once and followed
// here: a recursive query would scan them all once per level, and any role
// may nest composite types thousands deep.
zeb::Result<std::vector<Oid>, VvacuumError> Pass::holder_types() {
    const char* ctx = "vombra vacuum error while fill db table";
    const std::string sql =
        "select oid, typbasetype from pg_catalog.pg_type where typtype = 'd'"
        " union all select typarray, oid from pg_catalog.pg_type where typarray <> 0"
        " union all select c.reltype, a.atttypid from pg_catalog.pg_class c"
        "  join pg_catalog.pg_attribute a on a.attrelid = c.oid"
        "  where c.reltype <> 0 and a.attnum > 0 and not a.attisdropped"
        " union all select rngtypid, rngsubtype from pg_catalog.pg_range"
        " union all select rngmultitypid, rngtypid from pg_catalog.pg_range";
    auto out = ZEB_TRY(exec(sql, ctx));
    const auto set = out.into_dataset();
    std::vector<std::pair<std::uint32_t, std::uint32_t>> edges;
    edges.reserve(set.rows());
    for (std::uint64_t i = 0; i < set.rows(); ++i) {
        zeb::check_for_interrupts();
        edges.emplace_back(parse_oid(ZEB_TRY(text_at(set, i, 1, ctx))), parse_oid(ZEB_TRY(text_at(set, i, 2, ctx))));
    }
    const auto reached = types_holding(vombra_type_, edges, [] { zeb::check_for_interrupts(); });
    return std::vector<Oid>(reached.begin(), reached.end());
}

zeb::Result<std::vector<RefColumn>, VvacuumError> Pass::holder_columns(const std::vector<Oid>& holders) {
    std::string list;
    for (Oid t : holders) list += (list.empty() ? "" : ",") + std::to_string(t);
    // Ordinary tables (partitions included, each scanned alone) and
    // populated materialised views hold rows; views, partitioned parents,
    // composite types, indexes and foreign tables hold none of this database.
    const std::string sql =
        "select n.nspname, c.relname, a.attname, a.atttypid, c.relkind,"
        " (c.relpersistence = 't' and n.oid <> pg_catalog.pg_my_temp_schema()), c.oid, a.attnum"
        " from pg_catalog.pg_attribute a join pg_catalog.pg_class c on c.oid = a.attrelid"
        " join pg_catalog.pg_namespace n on n.oid = c.relnamespace"
        " where a.attnum > 0 and not a.attisdropped and a.atttypid in (" + list + ")"
        " and (c.relkind = 'r' or (c.relkind = 'm' and c.relispopulated))"
        " order by 1, 2, a.attnum";
    const char* ctx = "vombra vacuum error while fill db table";
    const auto set = ZEB_TRY(rows_of(sql, "sql_find_cols", "get uuid fields placement", ctx));
    std::vector<RefColumn> cols;
    for (std::uint64_t i = 0; i < set.rows(); ++i) {
        std::string f[8];
        for (std::size_t k = 0; k < 8; ++k) f[k] = ZEB_TRY(text_at(set, i, k + 1, ctx));
        cols.push_back(RefColumn{f[0], f[1], f[2], parse_oid(f[3]), f[4].empty() ? 'r' : f[4][0], f[5] == "t",
                                 parse_oid(f[6]), static_cast<AttrNumber>(std::stoi(f[7]))});
    }
    return cols;
}

// The rows of one column's table in which it is not null (" from ... where
// ..."): for columns of scalar values only. IS NOT NULL is false for a row
// value as soon as one of its fields is NULL, so holder columns are read
// whole and the walk skips only the values that are NULL themselves.
std::string Pass::nonnull_rows(const RefColumn& c) {
    return " from only " + quote_ident(c.schema) + "." + quote_ident(c.relation) + " where " + quote_ident(c.column) +
           " is not null";
}

// Columns of vombra (or a domain over it) give their UUIDs through the
// type's own cast, all in one statement; every other holder column is read
// value by value (insert_holder_references). `candidates_only` keeps only
// the references to files of the candidates' table.
zeb::Result<void, VvacuumError> Pass::insert_column_references(const std::vector<RefColumn>& cols,
                                                               bool candidates_only) {
    std::string all;
    for (RefColumn c : cols) {
        // Locked before it is read, under its names of now: a table dropped
        // since the columns were listed is skipped, and a renamed or
        // rewritten one is read as it is (a column whose type changed is
        // walked as its new type).
        const auto locked = lock_table_column(c.relid, c.attnum);
        if (!locked) {
            debug1("vombra vacuum: " + c.schema + "." + c.relation + "." + c.column + " is gone; skipped");
            continue;
        }
        c.schema = locked->schema;
        c.relation = locked->relation;
        c.column = locked->column;
        c.type = locked->type;
        const Oid base = zeb::pg_guard([&] { return getBaseType(c.type); });
        if (base != vombra_type_) {
            ZEB_TRY(insert_holder_references(c, candidates_only));
            continue;
        }
        const std::string part = "select " + quote_ident(c.column) + "::pg_catalog.uuid" + nonnull_rows(c);
        VOMBRA_TRACE(kComponent, "vombra vacuum: fill db table sql, select part: " + zeb::quote_trace(part));
        all += (all.empty() ? "" : " union all ") + part;
    }
    if (all.empty()) return {};
    std::string sql = "insert into " + db_table_ + " (db_uuid) ";
    if (candidates_only)
        sql += "select r.u from (" + all + ") r(u) where exists (select from " + fs_table_ + " f where f.fs_uuid = r.u)";
    else
        sql += all;
    VOMBRA_TRACE(kComponent, "vombra vacuum: fill db table sql: " + sql);
    ZEB_TRY(exec(sql, "vombra vacuum error while fill db table"));
    return {};
}

// The references inside a column of arrays, composites or ranges: its values
// are fetched through a cursor and walked here. No function is called on
// them by name: the owner of a composite or domain type could declare, in
// a schema it can write to, an overload for its own type that the pass
// would then run as a superuser (and that could hide references).
zeb::Result<void, VvacuumError> Pass::insert_holder_references(const RefColumn& c, bool candidates_only) {
    constexpr long kRowsPerFetch = 1000;
    constexpr std::size_t kUuidsPerInsert = 2000;
    const char* ctx = "vombra vacuum error while fill db table";
    const std::string sql =
        "select " + quote_ident(c.column) + " from only " + quote_ident(c.schema) + "." + quote_ident(c.relation);
    VOMBRA_TRACE(kComponent, "vombra vacuum: values walked from: " + zeb::quote_trace(sql));
    // A read-only cursor reads under the active snapshot, which a pass from
    // SQL took when it began: the values are read under one taken now,
    // after the table's lock and the waits, as every other statement of the
    // pass is (a table rewritten meanwhile would look empty under the old
    // one, and the second look would miss the waited-for writers' rows).
    zeb::pg_guard([] { PushActiveSnapshot(GetTransactionSnapshot()); });
    auto cursor = zeb::spi::Cursor::open(*spi_, sql.c_str(), zeb::spi::Arguments{}, true);
    zeb::pg_guard([] { PopActiveSnapshot(); });
    if (!cursor.ok()) return zeb::fail(VvacuumError::spi(ctx, cursor.error().message()));
    const std::string insert =
        "insert into " + db_table_ + " (db_uuid) select r.u from pg_catalog.unnest($1) r(u)" +
        (candidates_only ? " where exists (select from " + fs_table_ + " f where f.fs_uuid = r.u)" : std::string());
    // The cursor is closed on every path that returns here (a server error
    // aborts the transaction, which closes it).
    auto read = [&]() -> zeb::Result<void, VvacuumError> {
        std::vector<Uuid> ids;
        for (;;) {
            auto out = cursor->fetch(*spi_, kRowsPerFetch);
            if (!out.ok()) return zeb::fail(VvacuumError::spi(ctx, out.error().message()));
            const zeb::spi::Dataset set = std::move(out).value().into_dataset();
            const std::uint64_t rows = set.rows();
            ZEB_TRY(walk_fetched(set, c.type, ids));
            if (ids.size() >= kUuidsPerInsert || (rows == 0 && !ids.empty())) {
                ZEB_TRY(exec_uuids(insert, ids, ctx));
                ids.clear();
            }
            if (rows == 0) return {};
        }
    };
    auto done = read();
    cursor->close();
    return done;
}

// Walks the values of one fetch (in the batch context, reset afterwards),
// then frees the fetched rows: a column of any length takes the memory of
// one fetch.
zeb::Result<void, VvacuumError> Pass::walk_fetched(const zeb::spi::Dataset& set, Oid type, std::vector<Uuid>& ids) {
    for (std::uint64_t i = 0; i < set.rows(); ++i) {
        auto v = set.tuple(i).binvalue(1);
        if (!v.ok()) return zeb::fail(VvacuumError::spi("vombra vacuum error while fill db table", v.error().message()));
        if (*v) in_context(batch_.get(), [&] { collect_value_references(**v, type, vombra_type_, ids); });
    }
    batch_.reset();
    SPITupleTable* table = set.table();
    if (table != nullptr) zeb::pg_guard([&] { SPI_freetuptable(table); });
    return {};
}

// Constants of the holder types in stored expressions: parsed from their
// node trees, their values walked like column values.
zeb::Result<void, VvacuumError> Pass::insert_constant_references(const std::vector<Oid>& holders) {
    const char* ctx = "vombra vacuum error while fill db table";
    auto out = ZEB_TRY(exec(stored_expressions_query(), ctx));
    const auto set = out.into_dataset();
    const std::unordered_set<std::uint32_t> types(holders.begin(), holders.end());
    std::vector<Uuid> ids;
    for (std::uint64_t i = 0; i < set.rows(); ++i) {
        zeb::check_for_interrupts();
        auto v = set.tuple(i).value(1);
        if (!v.ok()) return zeb::fail(VvacuumError::spi(ctx, v.error().message()));
        if (!*v || !node_tree_has_const_of((*v)->view(), types)) continue;
        collect_constants((*v)->c_str(), holders, ids);
    }
    if (ids.empty()) return {};
    VOMBRA_TRACE(kComponent, "vombra vacuum: constants in stored expressions: " + std::to_string(ids.size()));
    ZEB_TRY(exec_uuids("insert into " + db_table_ + " (db_uuid) select pg_catalog.unnest($1)", ids, ctx));
    return {};
}

}  // namespace vombra::vacuum_pass
