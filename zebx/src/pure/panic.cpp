/*
 * Keeps one process-wide fault hook in an atomic; panic offers each message to it, then throws
 * Panic.
 */
#include "zebx/pure/panic.hpp"

#include <atomic>

namespace zeb {
namespace {
std::atomic<FaultHook> g_hook{nullptr};
}

void set_fault_hook(FaultHook hook) noexcept { g_hook.store(hook); }
FaultHook fault_hook() noexcept { return g_hook.load(); }

void panic(std::string msg, zeb::SourceLocation loc) {
    bool logged = false;
    // With no hook set, logged stays false.
    if (FaultHook h = g_hook.load()) logged = h(&msg, &loc);
    throw Panic(std::move(msg), loc, logged);
}

}  // namespace zeb
