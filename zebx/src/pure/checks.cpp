/*
 * Process-wide hooks that pure code calls to check for interrupts and stack depth. Each call does
 * nothing until a check is registered, and relaxed atomics let registration and calls race without
 * tearing.
 */
#include "zebx/pure/checks.hpp"

#include <atomic>

namespace zeb::checks {
namespace {
std::atomic<Check> g_interrupts{nullptr};
std::atomic<Check> g_stack{nullptr};
}  // namespace

void set_interrupt_check(Check check) noexcept { g_interrupts.store(check, std::memory_order_relaxed); }
void set_stack_check(Check check) noexcept { g_stack.store(check, std::memory_order_relaxed); }

void interrupts() {
    if (Check c = g_interrupts.load(std::memory_order_relaxed)) c();
}

void stack() {
    if (Check c = g_stack.load(std::memory_order_relaxed)) c();
}

}  // namespace zeb::checks
