// A memory context of the vacuum's own, made below a given parent and
// deleted by its owner. Include after "zebx/bindings/pg.hpp".
#pragma once

extern "C" {
#include "utils/memutils.h"
}

#include "zebx/bindings/guard.hpp"

namespace vombra {

// A memory context of our own, deleted by its owner.
class OwnContext {
public:
    OwnContext(const char* name, MemoryContext parent) {
        // `name` is a literal: the context keeps the pointer.
        ctx_ = zeb::pg_guard([&] { return AllocSetContextCreateInternal(parent, name, ALLOCSET_DEFAULT_SIZES); });
    }
    ~OwnContext() { MemoryContextDelete(ctx_); }
    OwnContext(const OwnContext&) = delete;
    OwnContext& operator=(const OwnContext&) = delete;
    MemoryContext get() const noexcept { return ctx_; }
    void reset() { zeb::pg_guard([&] { MemoryContextReset(ctx_); }); }

private:
    MemoryContext ctx_;
};

}  // namespace vombra
