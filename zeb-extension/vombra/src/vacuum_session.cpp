// The vacuum pass's use of the server: its SPI connection, the statements
// it runs, its temporary tables, its transactions and its search_path.
#include "zebx/bindings/pg.hpp"

extern "C" {
#include "access/xact.h"
#include "catalog/pg_type.h"
#include "utils/array.h"
#include "utils/builtins.h"
#include "utils/guc.h"
#include "utils/snapmgr.h"
}

#include <unistd.h>

#include <exception>
#include <utility>

#include "vacuum_pass.hpp"
#include "vombra/references.hpp"
#include "zebx/pure/panic.hpp"

namespace vombra::vacuum_pass {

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

// The text of a row's column (1-based); NULL is a fault: every column read
// here is NOT NULL by construction.
zeb::Result<std::string, VvacuumError> text_at(const zeb::spi::Dataset& set, std::uint64_t row, std::size_t col,
                                              const char* context) {
    auto v = set.tuple(row).value(col);
    if (!v.ok()) return zeb::fail(VvacuumError::spi(context, v.error().message()));
    if (!*v) zeb::panic("column cannot be null");
    return std::string((*v)->view());
}

// The UUID in a row's first column, read as text.
zeb::Result<Uuid, VvacuumError> uuid_at(const zeb::spi::Dataset& set, std::uint64_t row, const char* context) {
    const std::string text = ZEB_TRY(text_at(set, row, 1, context));
    const auto uuid = parse_uuid(text);
    if (!uuid) zeb::panic("not a UUID: " + text);
    return *uuid;
}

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

// Each work table is created by the session's first pass and emptied by
// every later one; "if not exists" would send the client a notice at each
// later pass.
zeb::Result<void, VvacuumError> Pass::prepare_tables() {
    const char* ctx = "vombra vacuum error while prepare tables";
    for (const auto& [table, column] : {std::pair{&db_table_, "db_uuid"}, std::pair{&fs_table_, "fs_uuid"}}) {
        const auto absent =
            ZEB_TRY(exec("select where pg_catalog.to_regclass('" + *table + "') is null", ctx)).into_dataset();
        if (absent.rows() > 0)
            ZEB_TRY(exec("create temp table " + *table + " (" + column + " pg_catalog.uuid) on commit preserve rows",
                         ctx));
        ZEB_TRY(exec("truncate table " + *table, ctx));
    }
    return {};
}

void Pass::name_tables() {
    pid_ = std::to_string(::getpid());
    db_table_ = "pg_temp.vombra_vacuum_db_" + pid_;
    fs_table_ = "pg_temp.vombra_vacuum_fs_" + pid_;
    debug1("vombra vacuum pid: " + pid_);
}

}  // namespace vombra::vacuum_pass
