// Server memory: variable-length values built in memory contexts, and the
// allocator bound to one context and to the backend's own thread.
//
// Memory contexts are ownership. Every call here that takes server memory
// names the context that owns it, so that a reader of any allocation sees
// who frees it:
//   - results of an SQL function:      zeb::caller_context()
//   - copies of its arguments:         zeb::caller_context() (detoasting does
//                                      this by itself, see fcinfo.hpp)
//   - values read through SPI:         the connection's own memory (the SPI
//                                      client does this by itself)
//   - per-query state of a set-returning function: its query context
//                                      (see srf.hpp)
// Opening an SPI connection never changes where the caller's allocations go:
// the client switches back to the caller's context after connecting and
// after every statement.
//
//   return zeb::text_datum(zeb::caller_context(), "done");
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <thread>

#include "zebx/pure/error.hpp"
#include "zebx/pure/result.hpp"
#include "zebx/pure/varlena_layout.hpp"

extern "C" {
struct MemoryContextData;
struct varlena;
}

namespace zeb {

// The memory context that was current when the server called the running SQL
// function (recorded by the entry wrapper); it outlives the call and every
// SPI connection the call opens. Outside any SQL call: the current context.
MemoryContextData* caller_context() noexcept;

// Makes `ctx` current for the scope's lifetime, then restores the context
// that was current before.
class MemoryContextScope {
public:
    explicit MemoryContextScope(MemoryContextData* ctx) noexcept;
    ~MemoryContextScope();
    MemoryContextScope(const MemoryContextScope&) = delete;
    MemoryContextScope& operator=(const MemoryContextScope&) = delete;

private:
    MemoryContextData* previous_;
};

// `size` bytes owned by `owner` (zeroed when asked); a server error on
// exhaustion arrives as ServerError.
void* palloc_in(MemoryContextData* owner, std::size_t size, bool zeroed = false);

class AllocError final : public Error {
public:
    std::string message() const override { return "memory allocation failed"; }
    int sqlstate() const noexcept override { return sqlstate::kOutOfMemory; }
};

// An allocator bound to one server memory context and to the thread that
// made it; only that thread may allocate through it.
class MemoryContextAllocator {
public:
    static MemoryContextAllocator with_context(MemoryContextData* ctx);
    static MemoryContextAllocator current();
    static MemoryContextAllocator current_transaction_context();

    // Makes its context current; returns the previous one.
    MemoryContextData* set_global() const;
    // MemoryContextAlloc in its context (zeroed when asked). Fault on another
    // thread.
    void* allocate(std::size_t size, bool zeroed) const;

    // Allocator interface: never raises. From another thread allocate fails
    // and deallocate does nothing.
    Result<void*, AllocError> try_allocate(std::size_t size, std::size_t align) const;
    void deallocate(void* p, std::size_t size, std::size_t align) const;

    MemoryContextData* context() const noexcept { return ctx_; }

private:
    MemoryContextAllocator(std::thread::id t, MemoryContextData* c) : thread_(t), ctx_(c) {}
    std::thread::id thread_;
    MemoryContextData* ctx_;
};

// Zeroed bytes owned by `owner` (nothing frees them explicitly).
struct PallocSlice {
    std::uint8_t* data;
    std::size_t len;
    static PallocSlice bytes_zeroed(MemoryContextData* owner, std::size_t len);
};

// A read-only view of a server variable-length value.
class Varlena {
public:
    static Result<Varlena, varlenas::Error> try_from(const void* p);
    std::string_view payload() const noexcept { return payload_; }
    bool one_byte_header() const noexcept { return one_byte_; }

private:
    Varlena(std::string_view p, bool one) : payload_(p), one_byte_(one) {}
    std::string_view payload_;
    bool one_byte_;
};

// A value with a 4-byte header being built in allocator memory.
class Varlena4B {
public:
    static Result<Varlena4B, varlenas::Error> allocate(const MemoryContextAllocator& a,
                                                       std::span<const std::uint8_t> bytes);
    struct varlena* get() const noexcept { return ptr_; }

private:
    explicit Varlena4B(struct varlena* p) : ptr_(p) {}
    struct varlena* ptr_;
};

// A new 4-byte-header value owned by `owner` holding `bytes`.
Result<struct varlena*, varlenas::Error> varlena4b_from_slice_pallocated_raw(MemoryContextData* owner,
                                                                            std::string_view bytes);

// Same, as a Datum; a failure is an internal fault (for results that are
// built from fixed texts and small values).
std::uintptr_t text_datum(MemoryContextData* owner, std::string_view bytes);

}  // namespace zeb
