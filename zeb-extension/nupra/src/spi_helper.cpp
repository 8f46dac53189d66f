// Batched reading of a relation through a read-only cursor (component
// nupra::spi_helper).
#include "zebx/bindings/pg.hpp"

extern "C" {
#include "catalog/pg_type.h"
#include "executor/spi.h"
#include "miscadmin.h"
#include "nodes/nodeFuncs.h"
#include "optimizer/optimizer.h"
#include "utils/plancache.h"
#include "utils/lsyscache.h"
#include "utils/memutils.h"
#include "utils/portal.h"
}

#include <exception>

#include "nupra/spi_helper.hpp"
#include "zebx/bindings/guard.hpp"
#include "zebx/pure/panic.hpp"

namespace nupra::spi_helper {

void check_interrupts() {
    if (InterruptPending) zeb::check_for_interrupts();
}

namespace {

// One SPI call that runs the query: the access lock is released while the
// server runs it (it may call functions that open connections of their
// own), and the caller's memory context is current again afterwards.
template <class F>
auto unlocked(zeb::spi::SpiContext& ctx, F&& f) -> decltype(f()) {
    ctx.check_nesting();
    const zeb::spi::StatementScope statement(ctx);
    return f();
}

// Types whose binary value is the text itself.
bool binary_is_text(Oid type) { return type == JSONOID || type == TEXTOID || type == VARCHAROID; }

}  // namespace

namespace {

// The server's tree walkers take the walker as an untyped function pointer
// before 16; from 16 on their macros cast it themselves.
#if PG_VERSION_NUM >= 160000
#define NUPRA_WALKER(f) (f)
#else
#define NUPRA_WALKER(f) reinterpret_cast<bool (*)()>(reinterpret_cast<void (*)()>(f))
#endif

bool tablesample_walker(Node* node, void* context) {
    if (node == nullptr) return false;
    if (IsA(node, RangeTblEntry)) return reinterpret_cast<RangeTblEntry*>(node)->tablesample != nullptr;
    if (IsA(node, Query))
        return query_tree_walker(reinterpret_cast<Query*>(node), NUPRA_WALKER(tablesample_walker), context,
                                 QTW_EXAMINE_RTES_BEFORE);
    return expression_tree_walker(node, NUPRA_WALKER(tablesample_walker), context);
}

// Whether running the planned query again gives the same rows in the same
// order: not when it calls volatile functions (random(), nextval(), ...)
// or samples a table, views included (the plan holds the rewritten query).
// A scan rewound by a cursor starts again where it started.
bool replays_same_rows(SPIPlanPtr plan) {
    return zeb::pg_guard([&] {
        ListCell* s;
        foreach (s, SPI_plan_get_plan_sources(plan)) {
            ListCell* q;
            foreach (q, static_cast<CachedPlanSource*>(lfirst(s))->query_list) {
                Node* query = static_cast<Node*>(lfirst(q));
                if (contain_volatile_functions(query) || tablesample_walker(query, nullptr)) return false;
            }
        }
        return true;
    });
}

zeb::spi::SpiResult<SPIPlanPtr> prepare(zeb::spi::SpiContext& ctx, const std::string& query, int options) {
    const char* text = query.c_str();
    SPIPlanPtr plan = unlocked(ctx, [&] {
        return zeb::pg_guard([&] { return SPI_prepare_cursor(text, 0, nullptr, options); });
    });
    if (plan == nullptr)
        return zeb::fail(zeb::spi::error_from_result_code(SPI_result, "SampleCursor::open (SPI_prepare_cursor)"));
    return plan;
}

void free_plan(SPIPlanPtr plan) {
    zeb::pg_guard([&] { SPI_freeplan(plan); });
}

}  // namespace

zeb::spi::SpiResult<std::unique_ptr<SampleCursor>> SampleCursor::open(zeb::spi::SpiContext& ctx,
                                                                      const std::string& query,
                                                                      bool rewindable) {
    SPIPlanPtr plan = ZEB_TRY(prepare(ctx, query, rewindable ? CURSOR_OPT_SCROLL : CURSOR_OPT_NO_SCROLL));
    if (rewindable && !replays_same_rows(plan)) {
        // Run once, its rows kept by the server (within work_mem, then in a
        // temporary file) and replayed by every pass.
        free_plan(plan);
        plan = ZEB_TRY(prepare(ctx, "with nupra_samples as materialized (" + query + ") select * from nupra_samples",
                               CURSOR_OPT_SCROLL));
    }
    Portal portal = unlocked(ctx, [&] {
        return zeb::pg_guard([&] {
            Portal p = SPI_cursor_open(nullptr, plan, nullptr, nullptr, true);
            SPI_freeplan(plan);
            return p;
        });
    });
    const Oid type = zeb::pg_guard([&] { return SPI_gettypeid(portal->tupDesc, 1); });
    return std::unique_ptr<SampleCursor>(new SampleCursor(ctx, portal, type));
}

SampleCursor::SampleCursor(zeb::spi::SpiContext& ctx, Portal portal, Oid type)
    : ctx_(&ctx), portal_(portal), type_(type), uncaught_at_open_(std::uncaught_exceptions()) {
    if (!binary_is_text(type)) {
        Oid function = InvalidOid;
        bool varlena = false;
        zeb::pg_guard([&] { getTypeOutputInfo(type, &function, &varlena); });
        output_function_ = function;
    }
    // The texts of a batch live in a context of their own, reset by the next
    // fetch into the slot and deleted with the cursor. Its parent is the
    // transaction's context, so that an abort that skips the destructor
    // frees it too.
    for (SampleBatch& b : slots_)
        b.memory_ = zeb::pg_guard([] {
            return AllocSetContextCreate(CurTransactionContext, "nupra sample batch", ALLOCSET_DEFAULT_SIZES);
        });
}

SampleCursor::~SampleCursor() {
    const bool unwinding = std::uncaught_exceptions() > uncaught_at_open_;
    for (SampleBatch& b : slots_) {
        // While an error unwinds, the tuples are left to SPI_finish and the
        // portal to the transaction's abort: no server call here.
        if (!unwinding) release_slot(b);
        if (b.memory_ != nullptr) MemoryContextDelete(b.memory_);
    }
    if (unwinding) return;
    try {
        Portal portal = portal_;
        zeb::pg_guard([&] { SPI_cursor_close(portal); });
    } catch (...) {
        // Left to the transaction's clean-up.
    }
}

zeb::spi::SpiResult<zeb::spi::SpiString> SampleCursor::column_type() const {
    Portal portal = portal_;
    char* name = zeb::pg_guard([&] { return SPI_gettype(portal->tupDesc, 1); });
    if (name == nullptr)
        return zeb::fail(zeb::spi::error_from_result_code(SPI_result, "Output::column_type (SPI_gettype)"));
    return zeb::spi::SpiString(name);
}

zeb::spi::Oid SampleCursor::column_typeid() const { return type_; }

void SampleCursor::release_slot(SampleBatch& b) noexcept {
    if (b.table_ != nullptr) {
        SPITupleTable* t = b.table_;
        b.table_ = nullptr;
        try {
            zeb::pg_guard([&] { SPI_freetuptable(t); });
        } catch (...) {
            // Freed with the connection.
        }
    }
    if (b.memory_ != nullptr) MemoryContextReset(b.memory_);
    b.texts_.clear();
    b.fetched_ = 0;
    b.stop_ = SampleBatch::Stop::None;
    b.extract_error_.reset();
}

bool SampleCursor::fetch(std::size_t slot, std::size_t rows) {
    zeb::zeb_assert(slot < kSlots, "cursor slot out of range");
    SampleBatch& b = slots_[slot];
    release_slot(b);
    Portal portal = portal_;
    const long count = static_cast<long>(rows);
    b.table_ = unlocked(*ctx_, [&] {
        return zeb::pg_guard([&] {
            SPI_cursor_fetch(portal, true, count);
            return SPI_tuptable;
        });
    });
    b.fetched_ = b.table_ != nullptr ? static_cast<std::size_t>(b.table_->numvals) : 0;
    b.first_index_ = next_index_;
    next_index_ += b.fetched_;
    read_texts(b);
    return b.fetched_ > 0;
}

void SampleCursor::read_texts(SampleBatch& b) {
    // Sized first: the guarded loop below writes by index and allocates no
    // C++ memory, so nothing can throw through the server's error handling.
    b.texts_.resize(b.fetched_);
    SPITupleTable* table = b.table_;
    MemoryContext memory = b.memory_;
    const std::size_t n = b.fetched_;
    const std::optional<Oid> output = output_function_;
    std::string_view* texts = b.texts_.data();
    std::size_t read = 0;
    std::size_t nulls = 0;
    int failure = 0;
    zeb::pg_guard([&] {
        MemoryContext previous = MemoryContextSwitchTo(memory);
        for (; read < n; ++read) {
            bool isnull = false;
            Datum d = SPI_getbinval(table->vals[read], table->tupdesc, 1, &isnull);
            if (SPI_result != 0) {
                failure = SPI_result;
                break;
            }
            if (isnull) {
                texts[read] = std::string_view();
                ++nulls;
                continue;
            }
            if (output) {
                const char* s = OidOutputFunctionCall(*output, d);
                texts[read] = std::string_view(s);
            } else {
                struct varlena* v = pg_detoast_datum_packed(reinterpret_cast<struct varlena*>(DatumGetPointer(d)));
                texts[read] = std::string_view(VARDATA_ANY(v), VARSIZE_ANY_EXHDR(v));
            }
        }
        MemoryContextSwitchTo(previous);
    });
    b.texts_.resize(read);
    if (b.first_index_ >= counted_to_) {
        null_rows_ += nulls;
        counted_to_ = b.first_index_ + read;
    }
    if (failure != 0) {
        b.stop_ = SampleBatch::Stop::Extract;
        b.extract_error_ = zeb::spi::error_from_result_code(failure, "TupleData::value (SPI_getvalue)");
    }
}

void SampleCursor::rewind() {
    for (SampleBatch& b : slots_) release_slot(b);
    Portal portal = portal_;
    unlocked(*ctx_, [&] { zeb::pg_guard([&] { SPI_scroll_cursor_move(portal, FETCH_ABSOLUTE, 0); }); });
    next_index_ = 0;
}

}  // namespace nupra::spi_helper
