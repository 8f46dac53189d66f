// Internal faults: conditions that cannot arise with consistent data. A fault
// is a C++ exception that unwinds to the entry wrapper, which turns it into
// an ERROR with SQLSTATE 38000 ("panic: ..."). This header is free of server
// headers so that the pure core can raise faults too.
#pragma once

#include <exception>
#include "zebx/pure/source_location.hpp"
#include <string>

namespace zeb {

class Panic : public std::exception {
public:
    Panic(std::string msg, zeb::SourceLocation loc, bool logged)
        : msg_(std::move(msg)), loc_(loc), logged_(logged) {}
    const char* what() const noexcept override { return msg_.c_str(); }
    const std::string& text() const noexcept { return msg_; }
    const zeb::SourceLocation& location() const noexcept { return loc_; }
    // Whether the fault hook already logged this fault (it does so only on
    // the backend's own thread; faults of pool threads are logged once they
    // are caught back on it).
    bool logged() const noexcept { return logged_; }
    void mark_logged() noexcept { logged_ = true; }

private:
    std::string msg_;
    zeb::SourceLocation loc_;
    bool logged_;
};

// The process-wide fault hook: called at the moment a fault is raised, before
// unwinding. Installed by the error-handling set-up; absent in unit tests.
// The hook itself decides whether the calling thread may talk to the server.
using FaultHook = bool (*)(const std::string* msg, const zeb::SourceLocation* loc);
void set_fault_hook(FaultHook hook) noexcept;
FaultHook fault_hook() noexcept;

// Raise an internal fault.
[[noreturn]] void panic(std::string msg,
                        zeb::SourceLocation loc = zeb::SourceLocation::current());

// Assertion that raises an internal fault with the given message.
inline void zeb_assert(bool cond, const char* msg,
                       zeb::SourceLocation loc = zeb::SourceLocation::current()) {
    if (!cond) panic(msg, loc);
}

}  // namespace zeb
