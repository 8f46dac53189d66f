#include "zebx/bindings/pg.hpp"

extern "C" {
#include "executor/spi.h"
#include "utils/portal.h"
}

#include <type_traits>

#include "nupra/view_cursor.hpp"
#include "zebx/bindings/guard.hpp"
#include "zebx/pure/panic.hpp"

namespace nupra {

namespace spi = zeb::spi;

namespace {

// SPI leaves its own memory context current after each call; the caller's
// allocations must keep going where they went before.
class KeepMemoryContext {
public:
    KeepMemoryContext() noexcept : saved_(CurrentMemoryContext) {}
    ~KeepMemoryContext() { MemoryContextSwitchTo(saved_); }
    KeepMemoryContext(const KeepMemoryContext&) = delete;
    KeepMemoryContext& operator=(const KeepMemoryContext&) = delete;

private:
    MemoryContext saved_;
};

// While the server plans or runs the relation's query, the functions it calls
// may open connections of their own (the query may classify too): the
// connection's access lock is free meanwhile, and taken back afterwards.
template <class F>
auto unlocked(spi::SpiContext& ctx, F&& f) -> decltype(f()) {
    ctx.access().release();
    if constexpr (std::is_void_v<decltype(f())>) {
        zeb::pg_guard(f);
        ctx.access().relock();
    } else {
        auto r = zeb::pg_guard(f);
        ctx.access().relock();
        return r;
    }
}

// The rows of the last fetch (SPI's memory), freed when the batch is read.
class FetchedRows {
public:
    FetchedRows() noexcept : table_(SPI_tuptable), rows_(SPI_processed) {}
    ~FetchedRows() {
        if (table_ != nullptr) SPI_freetuptable(table_);
    }
    FetchedRows(const FetchedRows&) = delete;
    FetchedRows& operator=(const FetchedRows&) = delete;
    SPITupleTable* table() const noexcept { return table_; }
    std::uint64_t rows() const noexcept { return table_ != nullptr ? rows_ : 0; }

private:
    SPITupleTable* table_;
    std::uint64_t rows_;
};

// Appends the text of column 1 of each row to `out`, up to the first row
// that cannot be read.
void read_texts(const FetchedRows& fetched, RowTexts& out) {
    for (std::uint64_t i = 0; i < fetched.rows(); ++i) {
        zeb::check_for_interrupts();
        auto v = spi::Tuple(fetched.table(), i).value(1);
        if (!v) {
            out.stop = RowTexts::Stop::Extract;
            out.extract_error.emplace(std::move(v).error());
            return;
        }
        if (!v.value()) {
            out.stop = RowTexts::Stop::Null;
            return;
        }
        out.text += v.value()->view();
        out.ends.push_back(out.text.size());
    }
}

}  // namespace

std::vector<std::string_view> RowTexts::views() const {
    std::vector<std::string_view> out;
    out.reserve(ends.size());
    std::size_t begin = 0;
    for (std::size_t end : ends) {
        out.push_back(std::string_view(text).substr(begin, end - begin));
        begin = end;
    }
    return out;
}

void RowTexts::clear() noexcept {
    text.clear();
    ends.clear();
    stop = Stop::None;
    extract_error.reset();
    last = false;
}

spi::SpiResult<ViewCursor> ViewCursor::open(spi::SpiContext& ctx, const std::string& query) {
    ctx.check_nesting();
    KeepMemoryContext keep;
    const char* q = query.c_str();
    SPIPlanPtr plan = unlocked(ctx, [&] { return SPI_prepare(q, 0, nullptr); });
    if (plan == nullptr) return zeb::fail(spi::error_from_result_code(SPI_result, "ViewCursor::open (SPI_prepare)"));
    // The portal keeps its own copy of the plan's statements.
    Portal portal = unlocked(ctx, [&] { return SPI_cursor_open(nullptr, plan, nullptr, nullptr, true); });
    zeb::pg_guard([&] { SPI_freeplan(plan); });
    return ViewCursor(portal->name);
}

void ViewCursor::fetch(spi::SpiContext& ctx, std::size_t rows, RowTexts& out) const {
    ctx.check_nesting();
    KeepMemoryContext keep;
    out.clear();
    const char* name = name_.c_str();
    Portal portal = zeb::pg_guard([&] { return SPI_cursor_find(name); });
    if (portal == nullptr) zeb::panic("The cursor of the relation to classify was closed by its transaction");
    const long count = static_cast<long>(rows);
    unlocked(ctx, [&] { SPI_cursor_fetch(portal, true, count); });
    FetchedRows fetched;
    read_texts(fetched, out);
    out.last = fetched.rows() < rows;
}

void ViewCursor::close() const {
    KeepMemoryContext keep;
    const char* name = name_.c_str();
    zeb::pg_guard([&] {
        if (Portal portal = SPI_cursor_find(name)) SPI_cursor_close(portal);
    });
}

}  // namespace nupra
