// Set-returning SQL functions, one value per call, with per-query state: a
// C++ object made at the first call of a query, asked for one value at each
// call, and released however the query ends:
//   - at the end of its values, by the call that finds the end;
//   - when the query stops asking early (LIMIT, a rescan), by a shutdown
//     callback of the query's expression context;
//   - when the query fails elsewhere or is cancelled, by a reset callback of
//     the query's memory context, which the abort deletes.
// Between two calls the executor runs other code, so nothing of the state may
// stay attached to the server: no SPI connection stays open between calls
// (a connection is a frame of the server's SPI stack; left open it would sit
// above the connection of a PL/pgSQL caller, whose statements would then run
// on ours). A state that reads a query keeps a zeb::spi::Cursor, whose rows
// outlive the connection that opened it, and connects at each call; when the
// query is read through a cursor WITH HOLD (SetCall::outlives_transaction)
// that cursor is opened to survive the commit too.
//
// Example: the rows of a query, eight fetched per connection.
//
//   class QueryRows final : public zeb::SetReturningState {
//   public:
//       explicit QueryRows(std::string query) : query_(std::move(query)) {}
//       std::optional<zeb::RawDatum> next(zeb::SetCall& call) override {
//           if (buffered_.empty() && !done_) refill(call);
//           if (buffered_.empty()) return std::nullopt;            // the end
//           std::string v = std::move(buffered_.front());
//           buffered_.pop_front();
//           return zeb::text_datum(zeb::caller_context(), v);      // one row
//       }
//       void close() override { if (cursor_) cursor_->close(); }  // early end
//   private:
//       void refill(const zeb::SetCall& call) {
//           auto spi = connect();                       // this call only
//           if (!cursor_)                               // WITH HOLD: held
//               cursor_ = open_cursor(*spi, query_, call.outlives_transaction());
//           auto rows = fetch(*spi, *cursor_, 8);
//           for (each row) {                            // copied out of SPI
//               zeb::check_for_interrupts();
//               buffered_.push_back(std::string(value.view()));
//           }
//           done_ = rows < 8;
//       }                                               // connection closed
//       std::string query_;
//       std::optional<zeb::spi::Cursor> cursor_;
//       std::deque<std::string> buffered_;
//       bool done_ = false;
//   };
//
//   ZEB_PG_FUNCTION(query_rows, "component", "query_rows: ") {
//       return zeb::value_per_call(fc, [&](zeb::SetCall&) {    // first call
//           return std::make_unique<QueryRows>(read_query_argument(fc));
//       });
//   }
//
// (tests/zebtest has it in full.) Declare the SQL function RETURNS SETOF.
//
// Memory: each value belongs to zeb::caller_context() of its call (the
// server resets it between rows). Server memory that must last for the
// whole query belongs to SetCall::query_context(). Everything else of the
// state lives on the process heap and is freed by its destructor.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "zebx/bindings/fcinfo.hpp"

extern "C" {
struct MemoryContextData;
}

namespace zeb {

// One call of a set-returning function.
class SetCall {
public:
    SetCall(MemoryContextData* query_context, std::uint64_t number, bool outlives_transaction) noexcept
        : query_context_(query_context), number_(number), outlives_transaction_(outlives_transaction) {}
    // Server memory that lasts until the query ends (however it ends).
    MemoryContextData* query_context() const noexcept { return query_context_; }
    // 0 at the first call of the query, then 1, 2, ...
    std::uint64_t number() const noexcept { return number_; }
    // Whether the query is read through a cursor WITH HOLD. Its remaining
    // values are then computed at the commit, after the server has dropped
    // the transaction's other cursors: a state that reads a query opens its
    // cursor with zeb::spi::CursorOptions{.hold = true}, so that the cursor
    // is still there (it is closed at the end of the values as usual).
    bool outlives_transaction() const noexcept { return outlives_transaction_; }
    // The value of this call is SQL NULL (a row of the set, not its end):
    // return what this returns from SetReturningState::next.
    RawDatum null_value() noexcept {
        null_ = true;
        return 0;
    }
    bool is_null() const noexcept { return null_; }

private:
    MemoryContextData* query_context_;
    std::uint64_t number_;
    bool outlives_transaction_;
    bool null_ = false;
};

// The per-query state of a set-returning function.
class SetReturningState {
public:
    // Runs on every path, also while the transaction aborts: it must not
    // raise nor call the server. Server resources (a cursor) are dropped by
    // the abort itself.
    virtual ~SetReturningState() = default;
    // The next value (a Datum in zeb::caller_context()), or nothing at the
    // end. May raise like any function body: the query then fails and the
    // state is released by the abort.
    virtual std::optional<RawDatum> next(SetCall& call) = 0;
    // Releases server resources (a cursor) while the transaction is alive:
    // at the end of the values and when the query stops early. May raise.
    virtual void close() {}
};

namespace detail {
using MakeStateFn = std::unique_ptr<SetReturningState> (*)(void* make, SetCall& call);
RawDatum value_per_call(const ZebFunctionCallInfo& fc, MakeStateFn make_state, void* make);
}  // namespace detail

// The body of a set-returning function: `make(SetCall&)` returns the state
// (a std::unique_ptr to a SetReturningState) at the first call of a query;
// every call returns the state's next value, or marks the end. A call from a
// context that does not accept a set is an error (SQLSTATE 0A000).
template <class Make>
RawDatum value_per_call(const ZebFunctionCallInfo& fc, Make&& make) {
    return detail::value_per_call(
        fc,
        [](void* m, SetCall& call) -> std::unique_ptr<SetReturningState> {
            return (*static_cast<std::remove_reference_t<Make>*>(m))(call);
        },
        static_cast<void*>(&make));
}

}  // namespace zeb
