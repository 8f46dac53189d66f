#include "zebx/bindings/pg.hpp"

extern "C" {
#include "executor/spi.h"
#include "utils/portal.h"
}

#include <atomic>
#include <climits>
#include <string>
#include <utility>
#include <vector>

#include "zeb/spi/spi.hpp"
#include "zebx/bindings/guard.hpp"
#include "zebx/bindings/memory.hpp"
#include "zebx/bindings/report.hpp"
#include "zebx/pure/panic.hpp"

namespace zeb::spi {
namespace {

// Process-wide state; touched only from the backend's own thread.
std::atomic<bool> g_access_lock{false};
std::atomic<bool> g_close_lock{false};
std::atomic<std::uint32_t> g_nesting{0};

// The open connections by nesting level (index level - 1), so that the end of
// a transaction or subtransaction can drop those the server has ended: a
// connection whose destructor was skipped must not leave the access lock
// taken or the nesting level raised for the rest of the session.
struct OpenConnection {
    std::uint64_t id;           // unique in the process
    SubTransactionId subxact;   // the subtransaction it was opened in
    bool running;               // a statement or transaction control of it runs
};
std::vector<OpenConnection> g_open;
std::uint64_t g_last_id = 0;
std::uint64_t g_epoch = 0;  // counts the resets that dropped connections

// The cursors opened WITH HOLD in the current transaction and not closed
// since. The commit holds the transaction's cursors one after the other, in
// no set order: a cursor held before the query that reads it (a cursor WITH
// HOLD over a set-returning function) has become a cursor of an earlier
// transaction when that query fails, and would outlive the failed commit,
// with every row the commit read into it, for the rest of the session. The
// abort drops it.
struct HeldCursor {
    std::string name;
    Portal portal;             // tells it from a later cursor of the same name
    SubTransactionId subxact;  // the subtransaction it was opened in
};
std::vector<HeldCursor> g_held;

// Drops the cursors of g_held that the failed commit held; the server drops
// those the transaction still owns. Runs while the transaction aborts: a
// server error here is not reported (the cursor then stays, as the server
// left it).
void drop_held_cursors() noexcept {
    const std::vector<HeldCursor> held = std::exchange(g_held, {});
    for (const HeldCursor& c : held) {
        try {
            pg_guard([&] {
                Portal portal = SPI_cursor_find(c.name.c_str());
                if (portal != nullptr && portal == c.portal && portal->createSubid == InvalidSubTransactionId &&
                    portal->status != PORTAL_ACTIVE && !portal->portalPinned)
                    SPI_cursor_close(portal);
            });
        } catch (...) {
        }
    }
}

OpenConnection* entry_of(std::uint32_t level, std::uint64_t id) noexcept {
    if (level == 0 || level > g_open.size() || g_open[level - 1].id != id) return nullptr;
    return &g_open[level - 1];
}

// Keeps the `keep` lowest connections and forgets the others, which the
// server has ended (SPI pops them at the same transaction or subtransaction
// end). The access lock is free unless the top connection left is idle.
void keep_connections(std::size_t keep) noexcept {
    if (g_open.size() > keep) {
        g_open.resize(keep);
        ++g_epoch;
        g_nesting.store(static_cast<std::uint32_t>(keep));
        g_access_lock.store(keep > 0 && !g_open.back().running);
    }
    g_close_lock.store(false);
}

// At the end of the top transaction every connection ends, except those
// whose code is ending it from inside (a procedure's COMMIT or ROLLBACK,
// ours or one a statement of ours called): those are running.
void on_transaction_end(XactEvent event, void*) {
    switch (event) {
        case XACT_EVENT_COMMIT:
        case XACT_EVENT_PARALLEL_COMMIT:
        case XACT_EVENT_ABORT:
        case XACT_EVENT_PARALLEL_ABORT:
        case XACT_EVENT_PREPARE: {
            std::size_t keep = g_open.size();
            while (keep > 0 && !g_open[keep - 1].running) --keep;
            keep_connections(keep);
            if (event == XACT_EVENT_ABORT || event == XACT_EVENT_PARALLEL_ABORT)
                drop_held_cursors();
            else
                g_held.clear();
            break;
        }
        default: break;
    }
}

// At the end of a subtransaction the connections opened in it end; the
// cursors opened in it go with its abort, or pass to its parent.
void on_subtransaction_end(SubXactEvent event, SubTransactionId sub, SubTransactionId parent, void*) {
    if (event != SUBXACT_EVENT_COMMIT_SUB && event != SUBXACT_EVENT_ABORT_SUB) return;
    std::size_t keep = 0;
    while (keep < g_open.size() && g_open[keep].subxact < sub) ++keep;
    keep_connections(keep);
    if (event == SUBXACT_EVENT_ABORT_SUB)
        std::erase_if(g_held, [&](const HeldCursor& c) { return c.subxact >= sub; });
    else
        for (HeldCursor& c : g_held)
            if (c.subxact >= sub) c.subxact = parent;
}

void watch_transaction_ends() {
    static bool xact = false, subxact = false;
    if (!xact) {
        pg_guard([] { RegisterXactCallback(on_transaction_end, nullptr); });
        xact = true;
    }
    if (!subxact) {
        pg_guard([] { RegisterSubXactCallback(on_subtransaction_end, nullptr); });
        subxact = true;
    }
}

[[noreturn]] void nesting_fault(std::uint32_t own, std::uint32_t global) {
    panic("attempt to call an SPI function from nesting level " + std::to_string(own) +
          " when global nesting level is " + std::to_string(global));
}

int checked_column(std::size_t column, const char* msg) {
    if (column > static_cast<std::size_t>(INT_MAX)) panic(msg);
    return static_cast<int>(column);
}

}  // namespace

std::string Error::message() const {
    return "code: " + std::to_string(code_) + ", description: " + description_;
}

Error error_from_result_code(int code, std::string_view context) {
    std::string d(context);
    d += " error, ";
    d += SPI_result_code_string(code);
    return Error(code, std::move(d));
}

// ------------------------------------------------------------ results

SpiString& SpiString::operator=(SpiString&& o) noexcept {
    if (this != &o) {
        if (p_ != nullptr) SPI_pfree(p_);
        p_ = o.p_;
        o.p_ = nullptr;
    }
    return *this;
}

SpiString::~SpiString() {
    if (p_ != nullptr) SPI_pfree(p_);
}

SpiResult<std::optional<SpiString>> Tuple::value(std::size_t column) const {
    int col = checked_column(column, "column number overflow");
    SPITupleTable* t = table_;
    std::size_t row = row_;
    MemoryContextScope in_spi(t->tuptabcxt);
    char* v = pg_guard([&] { return SPI_getvalue(t->vals[row], t->tupdesc, col); });
    if (SPI_result != 0) {
        if (v != nullptr) SPI_pfree(v);
        return fail(error_from_result_code(SPI_result, "TupleData::value (SPI_getvalue)"));
    }
    if (v == nullptr) return std::optional<SpiString>{};
    return std::optional<SpiString>{SpiString(v)};
}

SpiResult<std::optional<Datum>> Tuple::binvalue(std::size_t column) const {
    int col = checked_column(column, "column number overflow");
    SPITupleTable* t = table_;
    std::size_t row = row_;
    bool isnull = false;
    Datum d = pg_guard([&] { return SPI_getbinval(t->vals[row], t->tupdesc, col, &isnull); });
    if (SPI_result != 0)
        return fail(error_from_result_code(SPI_result, "TupleData::binvalue (SPI_getvalue)"));
    if (isnull) return std::optional<Datum>{};
    return std::optional<Datum>{d};
}

SpiResult<SpiString> Dataset::column_name(std::size_t column) const {
    int col = checked_column(column, "column number out of bounds");
    SPITupleTable* t = table_;
    MemoryContextScope in_spi(t->tuptabcxt);
    char* v = pg_guard([&] { return SPI_fname(t->tupdesc, col); });
    if (v == nullptr) return fail(error_from_result_code(SPI_result, "Output::column_name (SPI_fname)"));
    return SpiString(v);
}

SpiResult<SpiString> Dataset::column_type(std::size_t column) const {
    int col = checked_column(column, "column number overflow");
    SPITupleTable* t = table_;
    MemoryContextScope in_spi(t->tuptabcxt);
    char* v = pg_guard([&] { return SPI_gettype(t->tupdesc, col); });
    if (v == nullptr) return fail(error_from_result_code(SPI_result, "Output::column_type (SPI_gettype)"));
    return SpiString(v);
}

SpiResult<Oid> Dataset::column_typeid(std::size_t column) const {
    int col = checked_column(column, "column number overflow");
    SPITupleTable* t = table_;
    Oid o = pg_guard([&] { return SPI_gettypeid(t->tupdesc, col); });
    if (o == InvalidOid)
        return fail(error_from_result_code(SPI_result, "Output::column_typeid (SPI_gettypeid)"));
    return o;
}

Tuple Dataset::tuple(std::size_t row) const {
    zeb_assert(row < rows_, "tuple index out of bounds");
    return Tuple(table_, row);
}

SpiResult<Output> Output::from_code(int code, std::string_view context) {
    switch (code) {
        case SPI_OK_UTILITY:
        case SPI_OK_SELINTO:
        case SPI_OK_INSERT:
        case SPI_OK_DELETE:
        case SPI_OK_UPDATE:
        case SPI_OK_REWRITTEN:
            return Output(SPI_processed, std::nullopt);
        case SPI_OK_SELECT:
        case SPI_OK_INSERT_RETURNING:
        case SPI_OK_DELETE_RETURNING:
        case SPI_OK_UPDATE_RETURNING:
            zeb_assert(SPI_tuptable != nullptr && SPI_tuptable->tupdesc != nullptr,
                       "assertion failed: !tuple_table.tupdesc.is_null()");
            return Output(SPI_processed, Dataset(SPI_tuptable, SPI_processed));
        case SPI_ERROR_COPY:
        case SPI_ERROR_OPUNKNOWN:
        case SPI_ERROR_UNCONNECTED:
        case SPI_ERROR_ARGUMENT:
        case SPI_ERROR_TRANSACTION:
            return fail(error_from_result_code(code, context));
        default: {
            std::string ctx(context);
            ctx += " (with unexpected error code " + std::to_string(code) + ")";
            return fail(error_from_result_code(code, ctx));
        }
    }
}

Dataset Output::into_dataset() const {
    if (!dataset_) panic("`Output::into_dataset` was called on `Output::Dataless(_)` value");
    return *dataset_;
}

// ------------------------------------------------------------ connections

Access Access::obtain() {
    Access a;
    a.relock();
    return a;
}

void Access::relock() {
    bool expected = false;
    if (!g_access_lock.compare_exchange_strong(expected, true))
        panic("attempt to obtain new `Spi` instance while another one already exists");
    held_ = true;
    epoch_ = g_epoch;
}

void Access::retake_after_statement() noexcept {
    g_access_lock.store(true);
    held_ = true;
    epoch_ = g_epoch;
}

void Access::release() noexcept {
    if (held_) {
        if (epoch_ == g_epoch) g_access_lock.store(false);
        held_ = false;
    }
}

Access::~Access() { release(); }

std::uint32_t nesting_level() noexcept { return g_nesting.load(); }

SpiResult<std::unique_ptr<SpiContext>> SpiContext::connect(ConnectOptions opts) {
    watch_transaction_ends();
    Access access = Access::obtain();
    g_open.reserve(g_open.size() + 1);  // the push below cannot fail then
    int options = static_cast<int>(opts);
    MemoryContext spi_memory = nullptr;
    int rc;
    {
        // SPI_connect_ext makes SPI's procedure context current; the caller's
        // allocations must keep going where they went before.
        MemoryContextScope keep_caller(CurrentMemoryContext);
        rc = pg_guard([&] {
            int r = SPI_connect_ext(options);
            spi_memory = CurrentMemoryContext;
            return r;
        });
    }
    if (rc != SPI_OK_CONNECT) return fail(error_from_result_code(rc, "connect (SPI_connect_ext)"));
    std::uint32_t level = g_nesting.fetch_add(1) + 1;
    const std::uint64_t id = ++g_last_id;
    g_open.push_back({id, GetCurrentSubTransactionId(), false});
    return std::unique_ptr<SpiContext>(new SpiContext(level, id, std::move(access), spi_memory));
}

void SpiContext::check_nesting() const {
    std::uint32_t global = g_nesting.load();
    if (global != level_) nesting_fault(level_, global);
}

void SpiContext::set_running(bool running) noexcept {
    if (OpenConnection* e = entry_of(level_, id_)) e->running = running;
}

bool SpiContext::finish(bool raise) {
    if (closed_) return true;
    if (entry_of(level_, id_) == nullptr) {
        // The server ended it with its transaction or subtransaction.
        access_.release();
        closed_ = true;
        return true;
    }
    bool expected = false;
    while (!g_close_lock.compare_exchange_weak(expected, true)) expected = false;
    std::uint32_t found = level_;
    if (!g_nesting.compare_exchange_strong(found, level_ - 1)) {
        g_close_lock.store(false);
        if (raise) nesting_fault(level_, found);
        access_.release();
        closed_ = true;
        return false;
    }
    // SPI_OK_FINISH and SPI_ERROR_UNCONNECTED are expected; any other code
    // would only go to a diagnostic facade, which is not enabled. SPI_finish
    // makes current the context that was current when connecting.
    (void)SPI_finish();
    g_open.pop_back();
    closed_ = true;
    g_close_lock.store(false);
    access_.release();
    return true;
}

void SpiContext::close() { finish(true); }

SpiContext::~SpiContext() { finish(false); }

// ------------------------------------------------------------ statements

StatementScope::StatementScope(SpiContext& ctx) noexcept : ctx_(ctx), caller_memory_(CurrentMemoryContext) {
    ctx_.access().release();
    ctx_.set_running(true);
}

StatementScope::~StatementScope() {
    MemoryContextSwitchTo(caller_memory_);
    ctx_.set_running(false);
    if (entry_of(ctx_.level_, ctx_.id_) != nullptr) ctx_.access().retake_after_statement();
}

SpiResult<Output> Conn::execute_with_args(const char* query, const Arguments& args, bool read_only,
                                          long limit) const {
    ctx_->check_nesting();
    ArgSlice s = args.slice();
    auto u = s.unravel();
    if (u.count > static_cast<std::size_t>(INT_MAX)) panic("SPI args length overflow");
    int nargs = static_cast<int>(u.count);
    int rc;
    {
        StatementScope scope(*ctx_);
        rc = pg_guard([&] {
            return SPI_execute_with_args(query, nargs, const_cast<Oid*>(u.types),
                                         const_cast<Datum*>(u.values), u.nulls, read_only, limit);
        });
    }
    return Output::from_code(rc, "Conn::execute_with_args (SPI_execute_with_args)");
}

SpiResult<Output> Conn::execute(const char* query, bool read_only, long limit) const {
    ctx_->check_nesting();
    int rc;
    {
        StatementScope scope(*ctx_);
        rc = pg_guard([&] { return SPI_execute(query, read_only, limit); });
    }
    return Output::from_code(rc, "Conn::execute (SPI_execute)");
}

// ------------------------------------------------------------ cursors

SpiResult<Cursor> Cursor::open(SpiContext& ctx, const char* query, const Arguments& args, bool read_only,
                               CursorOptions options) {
    ctx.check_nesting();
    auto u = args.slice().unravel();
    if (u.count > static_cast<std::size_t>(INT_MAX)) panic("SPI args length overflow");
    int nargs = static_cast<int>(u.count);
    const int cursor_options = options.hold ? CURSOR_OPT_HOLD : 0;
    Portal portal;
    {
        StatementScope scope(ctx);
        portal = pg_guard([&] {
            return SPI_cursor_open_with_args(nullptr, query, nargs, const_cast<Oid*>(u.types),
                                             const_cast<Datum*>(u.values), u.nulls, read_only, cursor_options);
        });
    }
    if (portal == nullptr) return fail(error_from_result_code(SPI_result, "Cursor::open (SPI_cursor_open_with_args)"));
    if (options.hold) g_held.push_back(HeldCursor{portal->name, portal, GetCurrentSubTransactionId()});
    return Cursor(portal->name);
}

SpiResult<Output> Cursor::fetch(SpiContext& ctx, long rows) const {
    ctx.check_nesting();
    const char* name = name_.c_str();
    Portal portal = pg_guard([&] { return SPI_cursor_find(name); });
    if (portal == nullptr) return fail(Error(SPI_ERROR_ARGUMENT, "Cursor::fetch (SPI_cursor_find) error, cursor \"" + name_ + "\" is closed"));
    {
        StatementScope scope(ctx);
        pg_guard([&] { SPI_cursor_fetch(portal, true, rows); });
    }
    // The fetched rows stand in SPI_tuptable as a SELECT's would.
    return Output::from_code(SPI_OK_SELECT, "Cursor::fetch (SPI_cursor_fetch)");
}

void Cursor::close() const {
    const char* name = name_.c_str();
    pg_guard([&] {
        if (Portal portal = SPI_cursor_find(name)) SPI_cursor_close(portal);
    });
    std::erase_if(g_held, [&](const HeldCursor& c) { return c.name == name_; });
}

namespace {

// Ending the transaction from a function, or from a procedure called inside
// a transaction block, would corrupt the caller's transaction: refused as
// the server refuses it for its own languages.
void check_transaction_control() {
    if (!transaction_control_allowed() || IsTransactionBlock() || IsSubTransaction())
        throw ReportedError("zeb_spi", __LINE__, "invalid transaction termination")
            .with_sqlstate(ERRCODE_INVALID_TRANSACTION_TERMINATION);
}

}  // namespace

// Marks the most recent connection as running while it ends the transaction,
// so that the transaction's end keeps it (SPI keeps it too).
class TransactionControlScope {
public:
    TransactionControlScope() noexcept {
        if (!g_open.empty()) g_open.back().running = true;
        id_ = g_open.empty() ? 0 : g_open.back().id;
    }
    ~TransactionControlScope() {
        if (!g_open.empty() && g_open.back().id == id_) g_open.back().running = false;
    }
    TransactionControlScope(const TransactionControlScope&) = delete;
    TransactionControlScope& operator=(const TransactionControlScope&) = delete;

private:
    std::uint64_t id_;
};

void Rollback::finish_transaction() {
    check_transaction_control();
    TransactionControlScope running;
    pg_guard([] { SPI_rollback(); });
}

void commit_and_chain() {
    check_transaction_control();
    TransactionControlScope running;
    pg_guard([] { SPI_commit_and_chain(); });
}

void start_transaction() {
    pg_guard([] { SPI_start_transaction(); });
}

}  // namespace zeb::spi
