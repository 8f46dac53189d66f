// The vacuum of the file store: the background workers (one per database of
// vombra.databases_for_vacuuming) and the SQL function vvacuum run the same
// pass, which moves every value file of its transaction window that no
// reference in the database names into the database's trash.
//
// What counts as a reference: every value of the vombra type, of a domain
// over it, of an array of such types or of a composite type holding one at
// any depth, in every ordinary table and materialised view, and every
// constant of those types kept in a stored expression (the catalogues read
// are listed in vacuum_references.cpp). When some of them
// cannot be read (a temporary table of another session), the pass moves
// nothing and leaves the window where it is.
#include "zebx/bindings/pg.hpp"

extern "C" {
#include "access/htup_details.h"
#include "access/xact.h"
#include "executor/spi.h"
#include "catalog/pg_type.h"
#include "lib/stringinfo.h"
#include "miscadmin.h"
#include "nodes/nodeFuncs.h"
#include "nodes/pg_list.h"
#include "nodes/primnodes.h"
#include "nodes/parsenodes.h"
#include "postmaster/bgworker.h"
#include "storage/ipc.h"
#include "storage/latch.h"
#include "storage/lmgr.h"
#include "storage/lock.h"
#include "storage/proc.h"
#include "storage/procarray.h"
#include "storage/sinvaladt.h"
#include "tcop/tcopprot.h"
#include "utils/array.h"
#include "utils/builtins.h"
#include "utils/guc.h"
#include "utils/lsyscache.h"
#include "utils/memutils.h"
#include "utils/multirangetypes.h"
#include "utils/rangetypes.h"
#include "utils/snapmgr.h"
#include "utils/syscache.h"
#include "utils/typcache.h"
#include "utils/uuid.h"
}

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <cstring>
#include <exception>
#include <memory>
#include <unordered_set>

#include "vombra/references.hpp"
#include "vombra/server.hpp"
#include "vombra/trash_look.hpp"
#include "vombra/vacuum.hpp"
#include "vombra/vacuum_lock.hpp"
#include "vombra/vacuum_tables.hpp"
#include "zeb/spi/spi.hpp"
#include "zebx/bindings/entry.hpp"
#include "zebx/bindings/guard.hpp"
#include "zebx/bindings/report.hpp"
#include "zebx/bindings/services.hpp"
#include "zebx/pure/panic.hpp"
#include "zebx/pure/quote.hpp"

namespace vombra {

namespace {

constexpr const char* kComponent = "vombra::vombra_vacuum";
// Rows of file UUIDs sent to the server per insert.
constexpr std::size_t kInsertBatch = 2000;

void debug1(const std::string& text) {
    if (message_level_is_interesting(DEBUG1)) zeb::report(zeb::kDebug1, kComponent, __LINE__, text);
}
void warning(const std::string& text) { zeb::report(zeb::kWarning, kComponent, __LINE__, text); }

// quote_identifier's result, copied.
std::string quote_ident(const char* name) {
    const char* q = zeb::pg_guard([&] { return quote_identifier(name); });
    return std::string(q);
}

std::string quote_ident(std::string_view name) { return quote_ident(std::string(name).c_str()); }

Oid parse_oid(std::string_view text) {
    Oid v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') zeb::panic("not an object id: " + std::string(text));
        v = v * 10 + static_cast<Oid>(c - '0');
    }
    return v;
}

// A memory context of our own, deleted by its owner.
class OwnContext {
public:
    explicit OwnContext(const char* name) {
        // `name` is a literal: the context keeps the pointer.
        ctx_ = zeb::pg_guard(
            [&] { return AllocSetContextCreateInternal(TopMemoryContext, name, ALLOCSET_DEFAULT_SIZES); });
    }
    ~OwnContext() { MemoryContextDelete(ctx_); }
    OwnContext(const OwnContext&) = delete;
    OwnContext& operator=(const OwnContext&) = delete;
    MemoryContext get() const noexcept { return ctx_; }
    void reset() { zeb::pg_guard([&] { MemoryContextReset(ctx_); }); }

private:
    MemoryContext ctx_;
};

// Runs `fn` with `ctx` current, switching back on every path.
template <class F>
auto in_context(MemoryContext ctx, F&& fn) {
    struct Switch {
        MemoryContext old;
        ~Switch() { MemoryContextSwitchTo(old); }
    } sw{MemoryContextSwitchTo(ctx)};
    return fn();
}

// ------------------------------------------------------------------- pass

using PassResult = zeb::Result<std::uint64_t, VvacuumError>;

// The text of a row's column (1-based); NULL is a fault: every column read
// here is NOT NULL by construction.
zeb::Result<std::string, VvacuumError> text_at(const zeb::spi::Dataset& set, std::uint64_t row, std::size_t col,
                                              const char* context) {
    auto v = set.tuple(row).value(col);
    if (!v.ok()) return zeb::fail(VvacuumError::spi(context, v.error().message()));
    if (!*v) zeb::panic("column cannot be null");
    return std::string((*v)->view());
}

// What the pass waits for once it knows its candidate files: the xmin of a
// snapshot taken right after the references were collected, and the
// transactions (prepared ones included) that were writing then, whose rows
// that look could not see.
struct Horizon {
    TransactionId xmin = InvalidTransactionId;
    std::vector<TransactionId> writers;
};

// One column that holds references, as the catalogue lists it.
struct RefColumn {
    std::string schema, relation, column;
    Oid type;
    char relkind;
    bool foreign_temp;  // a temporary table of another session
    Oid relid;
    AttrNumber attnum;
};

// A snapshot taken now: its xmin, and the transactions in progress in it.
Horizon take_horizon() {
    // Only the server call is guarded: copying the list allocates C++
    // memory, whose failure must not throw through the server's error
    // handling. The snapshot stays valid until the next one is taken.
    const Snapshot s = zeb::pg_guard([] { return GetLatestSnapshot(); });
    Horizon h;
    h.xmin = s->xmin;
    h.writers.assign(s->xip, s->xip + s->xcnt);
    return h;
}

class Pass {
public:
    Pass(bool from_sql, bool full) : sql_(from_sql), full_(full), batch_("vombra vacuum batch") {}
    ~Pass();
    PassResult run();
    // The pass's look at files of the trash instead of the window's.
    zeb::Result<TrashLook, VvacuumError> look(const CandidateList& list);
    // Whether the pass did nothing because another pass of the database was
    // running.
    bool busy() const noexcept { return busy_; }

private:
    zeb::Result<zeb::spi::Output, VvacuumError> exec(const std::string& sql, const char* context);
    zeb::Result<zeb::spi::Dataset, VvacuumError> rows_of(const std::string& sql, const char* name,
                                                         const char* purpose, const char* context);
    zeb::Result<zeb::spi::Output, VvacuumError> exec_uuids(const std::string& sql, const std::vector<Uuid>& ids,
                                                           const char* context);
    void commit_step();
    void pin_search_path();
    zeb::Result<void, VvacuumError> connect();
    std::uint64_t window_start();
    zeb::Result<void, VvacuumError> prepare_tables();
    zeb::Result<std::optional<std::string>, VvacuumError> collect_references(bool candidates_only);
    zeb::Result<std::optional<std::string>, VvacuumError> examine_files(std::uint64_t start, std::uint64_t end,
                                                                        const Horizon& horizon, std::uint64_t& total);
    zeb::Result<bool, VvacuumError> keep_candidates();
    zeb::Result<void, VvacuumError> fill_fs_from(const std::vector<Uuid>& files);
    zeb::Result<void, VvacuumError> referenced_candidates(std::vector<Uuid>& out);
    void name_tables();
    void wait_for_older_snapshots(TransactionId horizon);
    void wait_for_writers(const std::vector<TransactionId>& writers);
    zeb::Result<bool, VvacuumError> find_vombra_type();
    zeb::Result<std::vector<Oid>, VvacuumError> holder_types();
    zeb::Result<std::vector<RefColumn>, VvacuumError> holder_columns(const std::vector<Oid>& holders);
    std::string nonnull_rows(const RefColumn& c);
    zeb::Result<void, VvacuumError> insert_column_references(const std::vector<RefColumn>& cols,
                                                             bool candidates_only);
    zeb::Result<void, VvacuumError> insert_holder_references(const RefColumn& c, bool candidates_only);
    zeb::Result<void, VvacuumError> walk_fetched(const zeb::spi::Dataset& set, Oid type, std::vector<Uuid>& ids);
    zeb::Result<void, VvacuumError> insert_constant_references(const std::vector<Oid>& holders);
    zeb::Result<void, VvacuumError> find_temp_registry();
    zeb::Result<void, VvacuumError> release_ended_sessions();
    zeb::Result<void, VvacuumError> insert_temp_references(bool candidates_only);
    zeb::Result<void, VvacuumError> warn_unwatched_temp_tables(const std::vector<Oid>& holders);
    zeb::Result<void, VvacuumError> add_released_candidates();
    zeb::Result<std::uint64_t, VvacuumError> fill_fs_uuid(std::uint64_t start, std::uint64_t end);
    zeb::Result<std::uint64_t, VvacuumError> trash_unreferenced();
    void end_spi();
    void close_spi();

    bool sql_;
    bool full_;
    bool busy_ = false;
    std::string pid_, db_table_, fs_table_;
    fs::path db_dir_;
    std::unique_ptr<zeb::spi::SpiContext> spi_;
    bool snapshot_pushed_ = false;
    int guc_level_ = 0;
    Oid vombra_type_ = InvalidOid;
    std::string vombra_schema_;
    // The table of references in other sessions' temporary tables (empty
    // before the extension's 1.1), and the references of ended sessions
    // that this pass took out of it to examine their files.
    std::string temp_refs_;
    std::vector<Uuid> released_;
    OwnContext batch_;
};

Pass::~Pass() {
    // On an error the server's abort clean-up releases the snapshot and the
    // settings; only the connection is ours to close.
    if (std::uncaught_exceptions() == 0) end_spi();
    spi_.reset();
}

// Ends the pass's use of the server: a managing pass rolls its last
// transaction back (it holds only the pass's own reads and temporary rows).
void Pass::close_spi() {
    end_spi();
    if (!sql_) zeb::spi::Rollback().finish_transaction();
    spi_->close();
}

void Pass::end_spi() {
    if (snapshot_pushed_) {
        PopActiveSnapshot();
        snapshot_pushed_ = false;
    }
    if (guc_level_ > 0) {
        const int level = guc_level_;
        guc_level_ = 0;
        zeb::pg_guard([&] { AtEOXact_GUC(true, level); });
    }
}

zeb::Result<zeb::spi::Output, VvacuumError> Pass::exec(const std::string& sql, const char* context) {
    auto out = spi_->conn().execute(sql.c_str(), false, 0);
    if (!out.ok()) return zeb::fail(VvacuumError::spi(context, out.error().message()));
    return std::move(out).value();
}

// Runs a statement whose rows the pass reads, tracing its text (under
// `name`), what it is for and how many rows it gave.
zeb::Result<zeb::spi::Dataset, VvacuumError> Pass::rows_of(const std::string& sql, const char* name,
                                                            const char* purpose, const char* context) {
    VOMBRA_TRACE(kComponent, std::string("vombra vacuum: ") + name + ": '" + sql + "'");
    VOMBRA_TRACE(kComponent, std::string("vombra vacuum: running SQL for ") + purpose);
    auto out = ZEB_TRY(exec(sql, context));
    const auto set = out.into_dataset();
    VOMBRA_TRACE(kComponent, "vombra vacuum: result_cnt: " + std::to_string(set.rows()));
    return set;
}

// Runs `sql` with $1 = the UUIDs as a uuid[] built in the batch context.
zeb::Result<zeb::spi::Output, VvacuumError> Pass::exec_uuids(const std::string& sql, const std::vector<Uuid>& ids,
                                                              const char* context) {
    ArrayType* arr = in_context(batch_.get(), [&] { return uuid_array(ids); });
    auto out = spi_->conn().execute_with_args(sql.c_str(), zeb::spi::Arguments{{PointerGetDatum(arr), UUIDARRAYOID}},
                                              false, 0);
    batch_.reset();
    if (!out.ok()) return zeb::fail(VvacuumError::spi(context, out.error().message()));
    return std::move(out).value();
}

// A managing pass commits here and goes on in a new transaction with a new
// snapshot; a pass called from SQL stays in its caller's transaction.
void Pass::commit_step() {
    if (sql_) return;
    PopActiveSnapshot();
    snapshot_pushed_ = false;
    zeb::spi::commit_and_chain();
    zeb::pg_guard([] { PushActiveSnapshot(GetTransactionSnapshot()); });
    snapshot_pushed_ = true;
}

// Every name the pass resolves comes from pg_catalog or its own temporary
// schema, whatever search_path the database or the caller set. From SQL the
// setting is restored at the end of the pass (as a function's SET clause
// would); the worker keeps it for its one pass.
void Pass::pin_search_path() {
    const bool local = sql_;
    if (local) guc_level_ = zeb::pg_guard([] { return NewGUCNestLevel(); });
    zeb::pg_guard([&] {
        (void)set_config_option("search_path", "pg_catalog, pg_temp", PGC_USERSET, PGC_S_SESSION,
                                local ? GUC_ACTION_SAVE : GUC_ACTION_SET, true, 0, false);
    });
}

zeb::Result<void, VvacuumError> Pass::connect() {
    auto ctx = zeb::spi::SpiContext::connect(sql_ ? zeb::spi::ConnectOptions::None
                                                  : zeb::spi::ConnectOptions::NonAtomic);
    if (!ctx.ok()) return zeb::fail(VvacuumError::spi("vombra vacuum error while connect SPI", ctx.error().message()));
    spi_ = std::move(ctx).value();
    if (!sql_) {
        zeb::pg_guard([] {
            if (!IsTransactionOrTransactionBlock()) {
                MemoryContext keep = CurrentMemoryContext;
                StartTransactionCommand();
                MemoryContextSwitchTo(keep);
            }
        });
        zeb::spi::start_transaction();
    }
    pin_search_path();
    zeb::pg_guard([] { PushActiveSnapshot(GetTransactionSnapshot()); });
    snapshot_pushed_ = true;
    return {};
}

std::uint64_t Pass::window_start() {
    const ControlRead r = read_control_file(db_dir_ / kControlFileName);
    if (r.content)
        VOMBRA_TRACE(kComponent, "vombra vacuum: content of control file: " + *r.content +
                                     ", size: " + std::to_string(r.bytes));
    if (r.warning) warning(*r.warning);
    return r.start;
}

zeb::Result<void, VvacuumError> Pass::prepare_tables() {
    const char* ctx = "vombra vacuum error while prepare tables";
    ZEB_TRY(exec("create temp table if not exists " + db_table_ + " (db_uuid pg_catalog.uuid) on commit preserve rows",
                 ctx));
    ZEB_TRY(exec("truncate table " + db_table_, ctx));
    ZEB_TRY(exec("create temp table if not exists " + fs_table_ + " (fs_uuid pg_catalog.uuid) on commit preserve rows",
                 ctx));
    ZEB_TRY(exec("truncate table " + fs_table_, ctx));
    return {};
}

void Pass::name_tables() {
    pid_ = std::to_string(::getpid());
    db_table_ = "pg_temp.vombra_vacuum_db_" + pid_;
    fs_table_ = "pg_temp.vombra_vacuum_fs_" + pid_;
    debug1("vombra vacuum pid: " + pid_);
}

PassResult Pass::run() {
    VOMBRA_TRACE(kComponent, "vombra vacuum pass started");
    name_tables();
    ZEB_TRY(connect());
    if (!lock_vacuum_pass(!sql_)) {
        busy_ = true;
        close_spi();
        return std::uint64_t{0};
    }
    ZEB_TRY(exec("select extname from pg_catalog.pg_extension where extname='vombra'",
                 "vombra vacuum error while check extension vombra installed"));
    commit_step();
    VOMBRA_TRACE(kComponent, "vombra vacuum: check vombra extension installed passed");

    db_dir_ = build_dir_path_dbroot(storage_root());
    // A database without values yet gets its store (in the compact layout);
    // a store whose layout cannot be read is not walked.
    auto store = open_store(storage_root(), current_database_id());
    if (!store.ok())
        return zeb::fail(VvacuumError::walk("vombra vacuum error reading the layout of " + zeb::quote_trace(db_dir_.native()),
                                            store.error().message(), store.error().sqlstate()));
    // A full pass examines every file of an ended transaction; it still
    // reads the control file, whose warnings it reports, and moves the
    // window on as a windowed pass does.
    const std::uint64_t saved_start = window_start();
    const std::uint64_t start = full_ ? 0 : saved_start;
    const std::uint64_t end = zeb::get_transaction_snapshot()->xmin;
    const std::uint64_t began = static_cast<std::uint64_t>(std::time(nullptr));

    ZEB_TRY(prepare_tables());
    commit_step();
    VOMBRA_TRACE(kComponent, "vombra vacuum: temporary tables created");

    auto blocked = ZEB_TRY(collect_references(false));
    // Every snapshot taken before the references were collected has an
    // xmin no newer than this one's, and every transaction that was writing
    // then and has not committed yet is in progress in it.
    const Horizon horizon = take_horizon();
    commit_step();
    std::uint64_t total = 0;
    if (!blocked) blocked = ZEB_TRY(examine_files(start, end, horizon, total));
    if (blocked)
        warning("vombra vacuum: " + *blocked + "; no file is moved in this pass and the window stays at " +
                std::to_string(saved_start));
    close_spi();
    if (!blocked) {
        auto saved = save_next_txmin(db_dir_ / kControlFileName, end);
        if (!saved.ok()) zeb::raise_error(kComponent, __LINE__, "vvacuum saving tx number: ", saved.error(), false);
        // Only the worker's choice of its next full pass depends on this
        // file: a failure to write it is reported and changes nothing else.
        if (full_) {
            auto marked = save_next_txmin(db_dir_ / kFullPassFileName, began);
            if (!marked.ok()) warning("vombra vacuum: the time of the full pass cannot be saved: " + marked.error().message());
        }
    }
    debug1("vombra vacuum pass finished. Vacuumed: " + std::to_string(total));
    return total;
}

// ------------------------------------------------------------- references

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

// Lists the files of the window, keeps those that no reference collected
// names, waits for the transactions that may still copy one of them, and
// moves those that a fresh look at the references still finds unnamed.
// Returns why nothing moved when the second look cannot read everything.
zeb::Result<std::optional<std::string>, VvacuumError> Pass::examine_files(std::uint64_t start, std::uint64_t end,
                                                                          const Horizon& horizon,
                                                                          std::uint64_t& total) {
    ZEB_TRY(fill_fs_uuid(start, end));
    ZEB_TRY(add_released_candidates());
    if (!ZEB_TRY(keep_candidates())) return std::optional<std::string>{};
    wait_for_older_snapshots(horizon.xmin);
    wait_for_writers(horizon.writers);
    // The worker's next transaction, or the caller's next statement (READ
    // COMMITTED), sees what those transactions committed.
    commit_step();
    auto blocked = ZEB_TRY(collect_references(true));
    if (!blocked) total = ZEB_TRY(trash_unreferenced());
    return blocked;
}

// The files of `files` become the candidates.
zeb::Result<void, VvacuumError> Pass::fill_fs_from(const std::vector<Uuid>& files) {
    const std::string insert = "insert into " + fs_table_ + " (fs_uuid) select pg_catalog.unnest($1)";
    for (std::size_t at = 0; at < files.size(); at += kInsertBatch) {
        zeb::check_for_interrupts();
        const auto last = files.begin() + static_cast<std::ptrdiff_t>(std::min(files.size(), at + kInsertBatch));
        ZEB_TRY(exec_uuids(insert, std::vector<Uuid>(files.begin() + static_cast<std::ptrdiff_t>(at), last),
                           "vombra vacuum error while fill fs table"));
    }
    return {};
}

// Appends the candidates that a collected reference names.
zeb::Result<void, VvacuumError> Pass::referenced_candidates(std::vector<Uuid>& out) {
    const char* ctx = "vombra vacuum error while look for referenced files";
    const auto set = ZEB_TRY(exec("select f.fs_uuid::pg_catalog.text from " + fs_table_ +
                                      " f where exists (select from " + db_table_ + " d where d.db_uuid = f.fs_uuid)",
                                  ctx))
                         .into_dataset();
    for (std::uint64_t i = 0; i < set.rows(); ++i) {
        zeb::check_for_interrupts();
        const std::string text = ZEB_TRY(text_at(set, i, 1, ctx));
        const auto uuid = parse_uuid(text);
        if (!uuid) zeb::panic("not a UUID: " + text);
        out.push_back(*uuid);
    }
    return {};
}

// As run(), over the given files: the first look, the wait for older
// snapshots and for the writers of that time, and the second look. Each
// look keeps the candidates it finds named; the second looks only at those
// the first did not find.
zeb::Result<TrashLook, VvacuumError> Pass::look(const CandidateList& list) {
    TrashLook result;
    name_tables();
    ZEB_TRY(connect());
    if (!lock_vacuum_pass(!sql_)) {
        busy_ = result.busy = true;
        close_spi();
        return result;
    }
    const std::vector<Uuid> candidates = ZEB_TRY(list());
    if (candidates.empty()) {
        close_spi();
        return result;
    }
    ZEB_TRY(prepare_tables());
    ZEB_TRY(fill_fs_from(candidates));
    commit_step();
    result.blocked = ZEB_TRY(collect_references(true));
    const Horizon horizon = take_horizon();
    commit_step();
    if (!result.blocked) {
        ZEB_TRY(referenced_candidates(result.referenced));
        if (ZEB_TRY(keep_candidates())) {
            wait_for_older_snapshots(horizon.xmin);
            wait_for_writers(horizon.writers);
            commit_step();
            result.blocked = ZEB_TRY(collect_references(true));
            if (!result.blocked) ZEB_TRY(referenced_candidates(result.referenced));
        }
    }
    close_spi();
    return result;
}

// Leaves in the file table only the files that no collected reference
// names, and empties the reference table for the second look. False when
// no file is left.
zeb::Result<bool, VvacuumError> Pass::keep_candidates() {
    const char* ctx = "vombra vacuum error while keep unreferenced files";
    ZEB_TRY(exec("delete from " + fs_table_ + " f where exists (select from " + db_table_ +
                     " d where d.db_uuid = f.fs_uuid)",
                 ctx));
    ZEB_TRY(exec("truncate table " + db_table_, ctx));
    const auto set = ZEB_TRY(exec("select from " + fs_table_ + " limit 1", ctx)).into_dataset();
    VOMBRA_TRACE(kComponent, std::string("vombra vacuum: unreferenced files left: ") + (set.rows() ? "yes" : "no"));
    return set.rows() > 0;
}

// Waits until every other transaction of this database whose snapshot may
// be older than the one the references were collected under (its xmin no
// newer than `horizon`) has ended: such a snapshot may still see a row that
// was deleted before, and copy its value into a new row. As CREATE INDEX
// CONCURRENTLY does: sessions without a snapshot, lazy vacuums and safe
// concurrent index builds (which copy no row) are not waited for, nor is
// this backend. Each wait is a lock wait: a cancel or statement_timeout
// ends it, and a transaction that waits for a lock this one holds makes a
// cycle that the deadlock detector breaks.
void Pass::wait_for_older_snapshots(TransactionId horizon) {
    int n = 0;
    // The list lives in the batch context until the waits are over.
    VirtualTransactionId* vxids = in_context(batch_.get(), [&] {
        return zeb::pg_guard([&] {
            return GetCurrentVirtualXIDs(horizon, true, false, PROC_IS_AUTOVACUUM | PROC_IN_VACUUM | PROC_IN_SAFE_IC,
                                         &n);
        });
    });
    for (int i = 0; i < n; ++i) {
        zeb::check_for_interrupts();
        const VirtualTransactionId v = vxids[i];
        if (zeb::pg_guard([&] { return VirtualXactLock(v, false); })) continue;  // ended meanwhile
        const int pid = zeb::pg_guard([&] {
            const PGPROC* proc = BackendIdGetProc(v.backendId);
            return proc != nullptr ? proc->pid : 0;
        });
        zeb::report(zeb::kLog, kComponent, __LINE__,
                    "vombra vacuum: waiting for transaction " + std::to_string(v.backendId) + "/" +
                        std::to_string(v.localTransactionId) + " (process " + std::to_string(pid) +
                        "), whose snapshot is older than the pass's references");
        zeb::pg_guard([&] { (void)VirtualXactLock(v, true); });
    }
    batch_.reset();
}

// The transaction that `xid` names may be copying a value into a row, as
// long as it is not a lazy vacuum or a safe concurrent index build, or a
// transaction of another database. A prepared transaction (no process)
// counts: it may hold such a row until it is committed.
bool may_write_references(TransactionId xid) {
    return zeb::pg_guard([&] {
        const int pid = BackendXidGetPid(xid);
        if (pid == 0) return true;
        const PGPROC* proc = BackendPidGetProc(pid);
        if (proc == nullptr) return false;  // ended meanwhile
        if (proc->databaseId != MyDatabaseId) return false;
        return (proc->statusFlags & (PROC_IS_AUTOVACUUM | PROC_IN_VACUUM | PROC_IN_SAFE_IC)) == 0;
    });
}

// Waits until every transaction that was writing when the references were
// collected has ended: a row it inserted (INSERT INTO t2 SELECT v FROM t,
// then idle in its transaction or prepared) was invisible to that look, and
// the row it copied from may have been deleted since. Its snapshot may be
// gone already (READ COMMITTED between statements, a prepared transaction),
// so the wait for older snapshots does not find it. Each wait is a lock
// wait, ended by a cancel, statement_timeout or the deadlock detector.
void Pass::wait_for_writers(const std::vector<TransactionId>& writers) {
    for (const TransactionId xid : writers) {
        zeb::check_for_interrupts();
        if (!may_write_references(xid)) continue;
        if (zeb::pg_guard([&] { return ConditionalXactLockTableWait(xid); })) continue;  // ended meanwhile
        const int pid = zeb::pg_guard([&] { return BackendXidGetPid(xid); });
        zeb::report(zeb::kLog, kComponent, __LINE__,
                    "vombra vacuum: waiting for transaction " + std::to_string(xid) +
                        (pid != 0 ? " (process " + std::to_string(pid) + ")" : std::string(" (prepared)")) +
                        ", whose rows the pass's references could not see");
        zeb::pg_guard([&] { XactLockTableWait(xid, nullptr, nullptr, XLTW_None); });
    }
}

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

// ------------------------------------------------------- temporary tables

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
        const std::string text = ZEB_TRY(text_at(gone, i, 1, ctx));
        const auto uuid = parse_uuid(text);
        if (!uuid) zeb::panic("not a UUID: " + text);
        released_.push_back(*uuid);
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

// ------------------------------------------------------------------ files

zeb::Result<std::uint64_t, VvacuumError> Pass::fill_fs_uuid(std::uint64_t start, std::uint64_t end) {
    debug1("vombra vacuum: scanning (xmin,xmax): (" + std::to_string(start) + ", " + std::to_string(end) + ")");
    const char* ctx = "vombra vacuum error while get list uuid cols";
    const std::string insert = "insert into " + fs_table_ + " (fs_uuid) select pg_catalog.unnest($1)";
    std::vector<Uuid> batch;
    std::uint64_t count = 0;
    std::optional<VvacuumError> failed;
    auto flush = [&]() -> bool {
        if (batch.empty()) return true;
        auto r = exec_uuids(insert, batch, ctx);
        batch.clear();
        if (!r.ok()) failed = std::move(r).error();
        return !failed;
    };
    const bool tracing = trace_on();
    WalkCallbacks cb;
    cb.tick = [] { zeb::check_for_interrupts(); };
    if (tracing) cb.trace = [](const std::string& line) { zeb::report(zeb::kDebug3, kComponent, __LINE__, line); };
    cb.file = [&](const fs::path& path, std::uint64_t) {
        if (failed) return;
        const Uuid u = back_build_file_path(db_dir_, path);
        if (tracing) {
            zeb::report(zeb::kDebug3, kComponent, __LINE__,
                        "vombra vacuum filesystem entry: " + zeb::quote_trace(path.native()));
            zeb::report(zeb::kDebug3, kComponent, __LINE__, "vombra vacuum collected uuid: " + uuid_to_string(u));
        }
        batch.push_back(u);
        ++count;
        if (batch.size() >= kInsertBatch) flush();
    };
    auto walked = walk_window(db_dir_, start, end, cb);
    if (!walked.ok())
        return zeb::fail(VvacuumError::walk(
            "vombra vacuum error read entry from root: " + zeb::quote_trace(db_dir_.native()), walked.error()));
    if (!failed) flush();
    if (failed) return zeb::fail(std::move(*failed));
    VOMBRA_TRACE(kComponent, "vombra vacuum collect fs uuid cols: " + std::to_string(count));
    VOMBRA_TRACE(kComponent, "vombra vacuum: all temporary tables filled");
    return count;
}

zeb::Result<std::uint64_t, VvacuumError> Pass::trash_unreferenced() {
    // NOT EXISTS, not NOT IN: a NULL among the references must not hide
    // every file.
    const std::string sql = "select f.fs_uuid from " + fs_table_ + " f where not exists (select from " + db_table_ +
                            " d where d.db_uuid = f.fs_uuid)";
    const char* ctx = "vombra vacuum error while get list uuid for vacuum";
    const auto set = ZEB_TRY(rows_of(sql, "sql_look_for_vacuum", "look for uuid to vacuum", ctx));
    const fs::path root = storage_root();
    const std::uint32_t dbid = current_database_id();
    std::function<void(const std::string&)> trace;
    if (trace_on()) trace = [](const std::string& line) { zeb::report(zeb::kDebug3, kComponent, __LINE__, line); };
    std::uint64_t total = 0;
    for (std::uint64_t i = 0; i < set.rows(); ++i) {
        zeb::check_for_interrupts();
        debug1("vombra vacuum: " + std::to_string(i) + "-th iteration by vacuuming objects");
        const std::string text = ZEB_TRY(text_at(set, i, 1, ctx));
        const auto uuid = parse_uuid(text);
        if (!uuid) zeb::panic("not a UUID: " + text);
        auto moved = trash_uuid(root, dbid, *uuid, trace);
        if (moved.ok() && *moved == 0) {
            debug1("vombra vacuum fs object with uuid '" + uuid_to_string(*uuid) + "' is gone already");
        } else if (moved.ok()) {
            debug1("vombra vacuum fs object with uuid '" + uuid_to_string(*uuid) + "' moved to trash");
            total += *moved;
        } else {
            warning("vombra vacuum error while move object to trash: " + moved.error().message());
        }
        debug1("vombra vacuum: vacuumed " + std::to_string(total) + " objects");
    }
    VOMBRA_TRACE(kComponent, "vombra vacuum: trashed " + std::to_string(total) + " objects");
    return total;
}

// The worker's pass; nullopt when it failed (reported at WARNING). `busy`
// tells whether another pass of the database was running, so that this one
// did nothing.
std::optional<std::uint64_t> vvacuum_one_pass(bool full, bool& busy) {
    Pass pass(false, full);
    auto r = pass.run();
    busy = pass.busy();
    if (r.ok()) return *r;
    warning("vvacuum_one_pass failed, " + r.error().message());
    return std::nullopt;
}

// A pass from SQL: a pass that fails is the caller's error (a server error
// has aborted the caller's transaction already).
std::uint64_t vvacuum_from_sql(bool full, bool& busy) {
    Pass pass(true, full);
    auto r = pass.run();
    busy = pass.busy();
    if (!r.ok()) zeb::raise_error(kComponent, __LINE__, "vvacuum: the vacuum pass failed: ", r.error(), false);
    return *r;
}

// --------------------------------------------------------------- worker

void vacuum_worker_body() {
    if (!params_filled()) fill_vombra_params();
    const auto started = std::chrono::steady_clock::now();
    zeb::pg_guard([] { ResetLatch(MyLatch); });
    char dbname[BGW_EXTRALEN + 1] = {};
    std::memcpy(dbname, MyBgworkerEntry->bgw_extra, BGW_EXTRALEN);
    zeb::background_worker_initialize_connection(dbname, nullptr, 0);
    // Once a pass has succeeded in this database (the control file holds
    // its window), a pass that moves nothing is routine and logs at LOG;
    // the first pass, a pass that moves files and a pass that fails log at
    // WARNING, as every fault does.
    const fs::path db_dir = build_dir_path_dbroot(storage_root());
    const bool routine = read_number_file(db_dir / kControlFileName).has_value();
    zeb::report(routine ? zeb::kLog : zeb::kWarning, kComponent, __LINE__, "vombra vacuum process started");
    const bool full = full_pass_due(read_number_file(db_dir / kFullPassFileName),
                                    static_cast<std::uint64_t>(std::time(nullptr)),
                                    static_cast<std::uint64_t>(full_pass_interval()));
    // Every statement of the pass takes its snapshot after its locks, so a
    // table rewritten by ALTER TABLE or refilled after TRUNCATE shows its
    // rows; a transaction snapshot (a database's default isolation of
    // REPEATABLE READ) would see such a table empty.
    zeb::pg_guard([] {
        SetConfigOption("default_transaction_isolation", "read committed", PGC_SUSET, PGC_S_OVERRIDE);
    });
    // The worker ends its own transactions.
    zeb::set_transaction_control_allowed(true);
    bool busy = false;
    const std::optional<std::uint64_t> moved = vvacuum_one_pass(full, busy);
    const std::uint64_t n = moved.value_or(0);
    if (busy)
        zeb::report(zeb::kLog, kComponent, __LINE__,
                    "vombra vacuum: another vacuum pass of this database is running; this worker's pass is skipped");
    else if (full)
        zeb::report(moved ? zeb::kLog : zeb::kWarning, kComponent, __LINE__, "vombra vacuum: this pass was a full pass");
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    char elapsed[32];
    std::snprintf(elapsed, sizeof elapsed, "%.3f", secs);
    const bool quiet = routine && moved && n == 0;
    zeb::report(quiet ? zeb::kLog : zeb::kWarning, kComponent, __LINE__,
                "vombra vacuum process pass finished. Erased " + std::to_string(n) + " image(s) in " + elapsed + " secs");
    worker_empty_trash();
}

}  // namespace

zeb::Result<TrashLook, VvacuumError> look_for_references(bool from_sql, const CandidateList& list) {
    Pass pass(from_sql, false);
    return pass.look(list);
}

// Fills the registration record of the worker of one database.
static BackgroundWorker worker_record(const WorkerTexts& texts, int restart_time) {
    BackgroundWorker w;
    std::memset(&w, 0, sizeof w);
    std::memcpy(w.bgw_name, texts.name.data(), texts.name.size());
    std::strcpy(w.bgw_type, kWorkerType);
    w.bgw_flags = BGWORKER_SHMEM_ACCESS | BGWORKER_BACKEND_DATABASE_CONNECTION;
    w.bgw_start_time = BgWorkerStart_RecoveryFinished;
    w.bgw_restart_time = restart_time;
    std::strcpy(w.bgw_library_name, "libvombra");
    std::strcpy(w.bgw_function_name, "vombra_vacuum_main");
    w.bgw_main_arg = 0;
    std::memcpy(w.bgw_extra, texts.extra.data(), texts.extra.size());
    w.bgw_notify_pid = 0;
    return w;
}

// Workers exist only when the library is preloaded: a session that loads it
// on demand registers nothing and reports nothing (a WARNING saying that
// workers were registered would be sent to its client, and be untrue).
void register_vacuum_workers() {
    if (!process_shared_preload_libraries_in_progress) return;
    const FilesystemParams& p = filesystem_params();
    if (p.worker_restart_time < 1) {
        warning("vombra vacuum worker will not registered. Check for value >0 parameter 'vombra.worker_restart_time'");
        return;
    }
    for (const std::string& db : split_db_list(p.db_list)) {
        auto texts = worker_texts(db);
        if (!texts.ok()) zeb::panic(texts.error().message());
        BackgroundWorker w = worker_record(*texts, p.worker_restart_time);
        zeb::pg_guard([&] { RegisterBackgroundWorker(&w); });
    }
    warning("vombra vacuum worker registered with restart time " + std::to_string(p.worker_restart_time) + " secs");
}

}  // namespace vombra

// ------------------------------------------------------------ entries

ZEB_EXPORT void vombra_vacuum_main(Datum);

void vombra_vacuum_main(Datum) {
    // A termination request sets the interrupt flags; the pass ends at its
    // next interrupt check (every directory entry, every moved file).
    pqsignal(SIGTERM, die);
    BackgroundWorkerUnblockSignals();
    zeb::run_init(&vombra::vacuum_worker_body);
    zeb::process_exit(1);
}

ZEB_PG_FUNCTION(vvacuum, "vombra::vombra_vacuum", "vvacuum: ") {
    // The pass reads every table and moves files of the whole database: a
    // caller who sees fewer rows (privileges, row security) would see fewer
    // references.
    if (!superuser())
        throw zeb::ReportedError("vombra::vombra_vacuum", __LINE__,
                                 "vvacuum: permission denied: only a superuser may run a vacuum pass")
            .with_sqlstate(ERRCODE_INSUFFICIENT_PRIVILEGE);
    // Under a transaction snapshot a table rewritten since the snapshot
    // (ALTER TABLE, TRUNCATE and refill) looks empty: its files would be
    // taken for unreferenced.
    if (IsolationUsesXactSnapshot())
        throw zeb::ReportedError("vombra::vombra_vacuum", __LINE__,
                                 "vvacuum: a vacuum pass needs a READ COMMITTED transaction")
            .with_sqlstate(ERRCODE_INVALID_TRANSACTION_STATE);
    if (!vombra::params_filled()) vombra::fill_vombra_params();
    // vvacuum(full boolean): the same pass over every file of the database.
    bool full = false;
    if (fc.raw()->nargs > 0) {
        auto arg = fc.get_n_arg(0);
        if (!arg.ok()) zeb::raise_error("vombra::vombra_vacuum", __LINE__, "vvacuum: ", arg.error(), false);
        full = arg.value() && DatumGetBool(static_cast<Datum>(*arg.value()));
    }
    bool busy = false;
    const std::uint64_t n = vombra::vvacuum_from_sql(full, busy);
    if (busy)
        zeb::report(zeb::kNotice, "vombra::vombra_vacuum", __LINE__,
                    "vvacuum: another vacuum pass of this database is running; this call moves nothing");
    VOMBRA_TRACE("vombra::vombra_vacuum", "vombra vvacuum returns: " + std::to_string(n));
    return Int64GetDatum(static_cast<int64>(n));
}

// Puts a value's file back from the trash: the administrator's way back
// from a mistaken move. True when a file was moved back.
ZEB_PG_FUNCTION(vombra_untrash, "vombra::vombra_vacuum", "vombra_untrash: ") {
    if (!vombra::params_filled()) vombra::fill_vombra_params();
    auto arg = fc.get_n_arg(0);
    if (!arg.ok()) zeb::raise_error("vombra::vombra_vacuum", __LINE__, "vombra_untrash: ", arg.error(), false);
    if (!arg.value()) return fc.return_null();
    const void* p = DatumGetPointer(static_cast<Datum>(*arg.value()));
    if (p == nullptr) zeb::panic("vombra datum address is null");
    const vombra::Vombra rec = vombra::vombra_from_bytes(p);
    auto r = vombra::untrash_file(vombra::storage_root(), vombra::current_database_id(), rec.uuid, rec.tx_min);
    if (!r.ok()) zeb::raise_error("vombra::vombra_vacuum", __LINE__, "vombra_untrash: ", r.error(), false);
    if (*r)
        zeb::report(zeb::kLog, "vombra::vombra_vacuum", __LINE__,
                    "vombra_untrash: value " + vombra::uuid_to_string(rec.uuid) + " moved back from the trash");
    return BoolGetDatum(*r);
}
