/*
 * Allocation from server memory contexts. Each allocation runs inside pg_guard, so a server error
 * during it arrives as a C++ exception. MemoryContextAllocator binds a context to the thread that
 * made it, which must be the backend's own. From any other thread, allocate and set_global assert,
 * try_allocate reports failure, and deallocate does nothing. MemoryContextScope switches the
 * current context for a block, and the varlena helpers build 4-byte-header values after checking
 * their size limits.
 */
#include "zebx/bindings/pg.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>

#include "zebx/bindings/guard.hpp"
#include "zebx/bindings/memory.hpp"
#include "zebx/pure/panic.hpp"

namespace zeb {
namespace {
constexpr const char* kMainThreadOnly = "Memory contexts must only be used from the main thread";
}

// When an entry context has been set through set_entry_memory_context, it is used in place of
// whatever context happens to be current.
MemoryContextData* caller_context() noexcept {
    void* entry = entry_memory_context();
    return entry != nullptr ? static_cast<MemoryContext>(entry) : CurrentMemoryContext;
}

// Destruction puts back the context that was current at construction, so scopes must end in the
// reverse order they began, or a later restore brings back a stale context.
MemoryContextScope::MemoryContextScope(MemoryContextData* ctx) noexcept
    : previous_(MemoryContextSwitchTo(ctx)) {}

MemoryContextScope::~MemoryContextScope() { MemoryContextSwitchTo(previous_); }

void* palloc_in(MemoryContextData* owner, std::size_t size, bool zeroed) {
    return pg_guard([&] {
        return zeroed ? MemoryContextAllocZero(owner, size) : MemoryContextAlloc(owner, size);
    });
}

MemoryContextAllocator MemoryContextAllocator::with_context(MemoryContextData* ctx) {
    zeb_assert(detail::is_backend_thread(), kMainThreadOnly);
    return MemoryContextAllocator(std::this_thread::get_id(), ctx);
}

MemoryContextAllocator MemoryContextAllocator::current() { return with_context(CurrentMemoryContext); }

MemoryContextAllocator MemoryContextAllocator::current_transaction_context() {
    return with_context(CurTransactionContext);
}

MemoryContextData* MemoryContextAllocator::set_global() const {
    zeb_assert(std::this_thread::get_id() == thread_, kMainThreadOnly);
    return MemoryContextSwitchTo(ctx_);
}

void* MemoryContextAllocator::allocate(std::size_t size, bool zeroed) const {
    zeb_assert(std::this_thread::get_id() == thread_, kMainThreadOnly);
    return palloc_in(ctx_, size, zeroed);
}

// Unlike allocate, every failure here becomes a result: a foreign thread, any exception from the
// server, a null block, a zero align, or an address that is not a multiple of align. The alignment
// is only checked afterwards and is never passed to the server, so align 1 always passes.
Result<void*, AllocError> MemoryContextAllocator::try_allocate(std::size_t size, std::size_t align) const {
    if (std::this_thread::get_id() != thread_) return fail(AllocError{});
    void* p = nullptr;
    try {
        p = allocate(size, false);
    } catch (...) {
        return fail(AllocError{});
    }
    if (p == nullptr || align == 0 || reinterpret_cast<std::uintptr_t>(p) % align != 0)
        return fail(AllocError{});
    return p;
}

// Size and alignment are ignored because pfree needs only the pointer; a null pointer or a call
// from another thread does nothing.
void MemoryContextAllocator::deallocate(void* p, std::size_t, std::size_t) const {
    if (std::this_thread::get_id() != thread_ || p == nullptr) return;
    pfree(p);
}

PallocSlice PallocSlice::bytes_zeroed(MemoryContextData* owner, std::size_t len) {
    return PallocSlice{static_cast<std::uint8_t*>(palloc_in(owner, len, true)), len};
}

Result<Varlena, varlenas::Error> Varlena::try_from(const void* p) {
    auto d = varlenas::decode(p);
    if (!d.ok()) return fail(std::move(d).error());
    return Varlena(std::string_view(reinterpret_cast<const char*>(d->payload), d->len),
                   d->kind == varlenas::HeaderKind::OneByte);
}

Result<Varlena4B, varlenas::Error> Varlena4B::allocate(const MemoryContextAllocator& a,
                                                       std::span<const std::uint8_t> bytes) {
    // The limit is checked on the payload before the 4 header bytes are added; a 10-byte payload
    // becomes a 14-byte block with alignment 1.
    if (bytes.size() > varlenas::kMaxPayload)
        return fail(varlenas::Error::size_exceeds(bytes.size() + 4));
    varlenas::Layout layout{bytes.size() + 4, 1};
    auto mem = a.try_allocate(layout.size, layout.align);
    if (!mem.ok()) return fail(varlenas::Error::allocation_failed(layout));
    varlenas::write_4b(mem.value(), bytes);
    return Varlena4B(static_cast<struct varlena*>(mem.value()));
}

Result<struct varlena*, varlenas::Error> varlena4b_from_slice_pallocated_raw(MemoryContextData* owner,
                                                                            std::string_view bytes) {
    auto total = varlenas::total_size_for(bytes.size());
    if (!total.ok()) return fail(std::move(total).error());
    void* p = palloc_in(owner, total.value());
    if (p == nullptr) return fail(varlenas::Error::memory_allocation());
    varlenas::write_4b(p, std::span<const std::uint8_t>(
                              reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    return static_cast<struct varlena*>(p);
}

// Any failure panics instead of reporting, so the returned datum always points to a complete value
// in owner.
std::uintptr_t text_datum(MemoryContextData* owner, std::string_view bytes) {
    auto v = varlena4b_from_slice_pallocated_raw(owner, bytes);
    if (!v.ok()) panic(v.error().message());
    return PointerGetDatum(v.value());
}

}  // namespace zeb
