// The rows of a relation to classify, read in bounded batches through a
// read-only server cursor that outlives the SPI connection it was opened on.
//
// A set-returning query calls its function once per row and runs other code
// in between, so no connection stays open across those calls: each batch is
// fetched on a connection opened for that step only (zeb::spi::Cursor).
//
// Backend thread only.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zeb/spi/spi.hpp"

namespace nupra {

// The texts of one fetched batch: the first column of each row, copied out of
// SPI's memory (pool tasks may read them once the connection has closed),
// and for a keyed query the second column (the key) as text too. A NULL value
// stands as a null view in views(). When a row cannot be read, the batch
// holds the rows before it and says why.
struct RowTexts {
    enum class Stop { None, Extract };

    std::string text;
    std::vector<std::size_t> ends;
    // Per row: whether its value is NULL.
    std::vector<char> nulls;
    // Keyed queries: the keys, one after the other, and which are NULL.
    std::string keys;
    std::vector<std::size_t> key_ends;
    std::vector<char> key_nulls;
    Stop stop = Stop::None;
    std::optional<zeb::spi::Error> extract_error;
    // Fewer rows than asked for: the cursor has no further rows.
    bool last = false;

    std::size_t size() const noexcept { return ends.size(); }
    // Views of the rows' texts (a null view for a NULL value), valid while
    // `text` is unchanged.
    std::vector<std::string_view> views() const;
    // The key of row `i`; absent for a NULL key.
    std::optional<std::string_view> key(std::size_t i) const noexcept;
    void clear() noexcept;
};

class ViewCursor {
public:
    // Plans `query` and opens it as a read-only cursor on the open connection;
    // `hold`: a cursor that survives the commit (for a view function read
    // through a cursor WITH HOLD, see zeb::SetCall::outlives_transaction).
    // Server errors (syntax, an unknown relation, several statements, a
    // statement that is not a query, one that writes) leave as ServerError;
    // a failure code of the planner is returned.
    static zeb::spi::SpiResult<ViewCursor> open(zeb::spi::SpiContext& ctx, const std::string& query, bool hold);

    // Fetches up to `rows` further rows on the open connection `ctx` into
    // `out` (their keys too when `keyed`: the query's second column),
    // checking for interrupts between rows. A cursor the transaction
    // has closed under the query (the rollback to a savepoint set before the
    // query's first value drops the cursor opened then) is an error.
    zeb::spi::SpiResult<void> fetch(zeb::spi::SpiContext& ctx, std::size_t rows, bool keyed, RowTexts& out) const;
    // Closes the cursor if it still exists (a server call: not while the
    // transaction aborts).
    void close() const;

private:
    explicit ViewCursor(zeb::spi::Cursor cursor) : cursor_(std::move(cursor)) {}
    zeb::spi::Cursor cursor_;
};

}  // namespace nupra
