// The two checks that server-free code makes where its work depends on data:
// in every long loop (interrupts: cancel, statement_timeout, terminate) and
// in every recursion whose depth the data decides (the stack).
//
// The code here knows nothing of the server. The bindings install the
// server's checks when a library loads (zeb::check_for_interrupts and
// zeb::check_stack_depth, which do nothing off the backend thread, so pool
// threads never call the server); in programs without the server both are
// no-ops. A check that fails throws the server's error as an exception,
// which the entry wrapper reports once every destructor has run.
#pragma once

#include <cstddef>

namespace zeb::checks {

using Check = void (*)();

void set_interrupt_check(Check check) noexcept;
void set_stack_check(Check check) noexcept;

// Runs the installed interrupt check (nothing when none is installed).
void interrupts();
// Runs the installed stack check (nothing when none is installed).
void stack();

// Counts work between interrupt checks, so that a loop whose steps are
// cheap checks once every `every` steps (or bytes) rather than every step.
class Ticker {
public:
    explicit Ticker(std::size_t every = 4096) noexcept : every_(every) {}
    // Adds `n` steps; checks interrupts when `every` steps have passed.
    void tick(std::size_t n = 1) {
        left_ = left_ > n ? left_ - n : 0;
        if (left_ == 0) {
            left_ = every_;
            interrupts();
        }
    }

private:
    std::size_t every_;
    std::size_t left_ = every_;
};

}  // namespace zeb::checks
