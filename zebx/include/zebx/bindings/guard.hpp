// The one guard around server calls that can raise ERROR from C++ code.
//
// The server reports errors by longjmp, which would skip the destructors of
// the C++ frames in between. pg_guard runs the call under PG_TRY; a server
// error is copied out of the error state and thrown as ServerError, so the
// unwinding runs every destructor; the entry wrapper then re-raises it
// unchanged (message, SQLSTATE, detail, hint, position).
//
// The callable passed to pg_guard must itself own nothing with a destructor:
// it is the thin lambda around the server call.
#pragma once

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

extern "C" {
struct ErrorData;
}

namespace zeb {

class ServerError final : public std::exception {
public:
    explicit ServerError(ErrorData* data) noexcept : data_(data) {}
    ServerError(ServerError&& o) noexcept : data_(std::exchange(o.data_, nullptr)) {}
    ServerError(const ServerError& o) noexcept : data_(o.data_) {}
    const char* what() const noexcept override;
    // The copied error; allocated in the memory context of the outermost
    // entry, which the server frees with that context.
    ErrorData* data() const noexcept { return data_; }
    // SQLSTATE as the server's packed code.
    int sqlerrcode() const noexcept;

private:
    ErrorData* data_;
};

namespace detail {
void guard_call(void (*fn)(void*), void* arg);
}

template <class F>
auto pg_guard(F&& f) -> decltype(f()) {
    using R = decltype(f());
    if constexpr (std::is_void_v<R>) {
        detail::guard_call([](void* p) { (*static_cast<std::remove_reference_t<F>*>(p))(); },
                           static_cast<void*>(&f));
    } else {
        struct Slot {
            std::remove_reference_t<F>* f;
            std::optional<R> r;
        } slot{&f, std::nullopt};
        detail::guard_call([](void* p) {
            auto* s = static_cast<Slot*>(p);
            s->r.emplace((*s->f)());
        }, &slot);
        return std::move(*slot.r);
    }
}

// Processes pending interrupts (cancel, statement_timeout, terminate) on the
// backend thread; a pending cancel is thrown as the server's own error
// (ServerError). Call it in every loop whose length depends on data. Off the
// backend thread it does nothing: pool threads never call the server.
void check_for_interrupts();

// Raises the server's "stack depth limit exceeded" (as ServerError) when the
// backend's stack is nearly used up. Call it in every recursion whose depth
// depends on data or types. Off the backend thread it does nothing.
void check_stack_depth();

namespace detail {
// Whether the calling thread is the backend's own thread (the one thread that
// may call the server); cheap enough for every row of a loop.
bool is_backend_thread() noexcept;
}  // namespace detail

// The memory context of the current outermost SQL entry: where carried
// server errors are copied. Maintained by the entry wrapper.
void* entry_memory_context() noexcept;
void* set_entry_memory_context(void* ctx) noexcept;

// Whether the current SQL call may end its transaction (a procedure called
// outside a transaction block). Maintained by the entry wrapper; the SPI
// client's transaction control refuses otherwise.
bool transaction_control_allowed() noexcept;
bool set_transaction_control_allowed(bool allowed) noexcept;

}  // namespace zeb
