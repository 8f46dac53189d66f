#include "zebx/bindings/pg.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "zeb/panic/backtrace.hpp"
#include "zeb/panic/panic_handler.hpp"
#include "zebx/bindings/entry.hpp"
#include "zebx/bindings/guard.hpp"
#include "zebx/pure/panic.hpp"

// The host server may call this to set up error handling before any library
// function runs.
ZEB_EXPORT void zeb_init_error_handling(void);

namespace zeb {
namespace {

constexpr const char* kComponent = "zeb_panic_handler";
constexpr const char* kFallbackName = "zeb error context of an unknown extension";
constexpr const char* kHostName = "zeb error context";

MemoryContext g_error_context = nullptr;  // filled once, never emptied

std::string context_name_for(const char* product) {
    return std::string("zeb error context of extension ") + product;
}

void log_fault(const std::string* msg, const zeb::SourceLocation* loc) {
    std::string line = "zeb: internal fault detected (";
    if (loc != nullptr && loc->file_name() != nullptr && loc->line() != 0) {
        line += loc->file_name();
        line += ':';
        line += std::to_string(loc->line());
        line += ':';
        line += std::to_string(loc->column());
    } else {
        line += "<unknown location>";
    }
    line += ')';
    if (msg != nullptr) {
        line += ": ";
        line += *msg;
    }
    // The current memory context is left alone: unwinding in C++ needs no
    // server memory, and a fault that is caught and handled inside a body
    // must not leave later allocations in the process-lifetime context.
    report(kLog, kComponent, __LINE__, line);
    // The hook's last step. A fault first seen by handle_panic (raised on a
    // pool thread or by the standard library) gets the stack where it was
    // caught.
    generate_fault_backtrace(loc != nullptr ? loc->file_name() : nullptr, loc != nullptr ? loc->line() : 0);
}

// Runs where a fault is raised. Only the backend's own thread may talk to
// the server; faults of pool threads are logged when caught back on it.
bool fault_hook(const std::string* msg, const zeb::SourceLocation* loc) {
    if (!on_backend_thread()) return false;
    try {
        log_fault(msg, loc);
    } catch (...) {
        return false;  // logged again when the wrapper catches the fault
    }
    return true;
}

}  // namespace

// A backend is a process forked with one thread: its own thread is the one
// whose id is the process id. (Not the thread that ran _PG_init: in a
// preloaded library that was the postmaster.)
bool on_backend_thread() noexcept { return static_cast<pid_t>(syscall(SYS_gettid)) == getpid(); }

// Runs on the backend's one thread only, so no once-only primitive is
// needed; each step either completes or leaves the cell empty for the next
// call to try again (an out-of-memory error at load must not leave a
// half-done set-up behind, nor a once-flag stuck "in progress" by a longjmp).
void init_error_handling(const char* context_name) {
    if (g_error_context != nullptr) return;
    // The server keeps the name's address: a copy that lives for the process,
    // or a fixed name when even that copy cannot be made.
    char* name = strdup(context_name);
    const char* used = name != nullptr ? name : kFallbackName;
    MemoryContext ctx = nullptr;
    try {
        ctx = pg_guard([&] { return AllocSetContextCreateInternal(TopMemoryContext, used, ALLOCSET_DEFAULT_SIZES); });
    } catch (...) {
        std::free(name);
        throw;
    }
    set_fault_hook(&fault_hook);
    g_error_context = ctx;
    try {
        report(kDebug5, kComponent, __LINE__, "zeb: error context initialized");
    } catch (...) {
        // Only the note is lost; the set-up is complete.
    }
}

void check_error_handling_setup() {
    if (g_error_context != nullptr) return;
    report(kWarning, kComponent, __LINE__, "Error context has not been initialized for extension!");
    report(kWarning, kComponent, __LINE__,
           std::string("Initializing new error context with name '") + kFallbackName + "'");
    report(kWarning, kComponent, __LINE__,
           "The extension's _PG_init must set up error handling before any of its functions runs");
    init_error_handling(kFallbackName);
}

void library_setup(const char* product) {
    bool valid = product != nullptr && *product != '\0' && std::strlen(product) < 64;
    if (valid) {
        init_error_handling(context_name_for(product).c_str());
    } else {
        report(kWarning, kComponent, __LINE__,
               std::string("Extension name ") + (product ? product : "") +
                   " is not valid, using fallback context");
        init_error_handling(kFallbackName);
    }
}

namespace {

// What a fault becomes when even building its report fails (out of memory):
// the fixed texts only, nothing allocated on the process heap.
PanicOutcome fallback_outcome() noexcept {
    ErrorGuard g = pg_errstart(kError, kComponent, __LINE__);
    if (g.started()) {
        errcode(ERRCODE_EXTERNAL_ROUTINE_EXCEPTION);
        errmsg("%s", "panic: the fault's report could not be built (out of memory)");
        errdetail("%s", kPanicDetail);
    }
    PanicOutcome out;
    out.report = g;
    return out;
}

PanicOutcome build_outcome(std::exception_ptr&& payload);

}  // namespace

PanicOutcome handle_panic(std::exception_ptr&& payload) noexcept {
    try {
        return build_outcome(std::move(payload));
    } catch (...) {
        payload = nullptr;
        return fallback_outcome();
    }
}

namespace {

PanicOutcome build_outcome(std::exception_ptr&& payload) {
    std::exception_ptr ep = std::move(payload);
    payload = nullptr;
    std::string text;
    bool logged = true;
    const zeb::SourceLocation* loc = nullptr;
    zeb::SourceLocation loc_copy;
    PanicOutcome out;
    std::optional<ReportedError> reported;
    try {
        std::rethrow_exception(ep);
    } catch (const ReportedError& r) {
        reported.emplace(r);
    } catch (const ServerError& e) {
        out.server_error = e.data();
    } catch (const Panic& p) {
        text = p.text();
        logged = p.logged();
        loc_copy = p.location();
        loc = &loc_copy;
    } catch (const std::exception& e) {
        // A fault raised by the standard library (bounds, allocation, ...):
        // first caught here, so the hook's line is written now.
        text = e.what();
        logged = false;
    } catch (...) {
        text = kNonTextPayload;
        logged = false;
    }
    ep = nullptr;
    if (reported) {
        out.report = reported->start();
        return out;
    }
    if (out.server_error != nullptr) return out;
    if (!logged) {
        try {
            log_fault(&text, loc);
        } catch (...) {
            // The LOG line could not be written; the ERROR below still is.
        }
    }

    std::string msg = "panic: ";
    for (char c : text) {
        if (c == '\0')
            msg += "\\0";
        else
            msg += c;
    }
    ErrorGuard g = pg_errstart(kError, kComponent, __LINE__);
    if (g.started()) {
        g.sqlstate(ERRCODE_EXTERNAL_ROUTINE_EXCEPTION);
        g.message_literal(msg);
        g.hint(kPanicHint);
        g.detail(kPanicDetail);
    }
    out.report = g;
    return out;
}

}  // namespace
}  // namespace zeb

void zeb_init_error_handling(void) {
    zeb::run_callback([](void*) { zeb::init_error_handling(zeb::kHostName); }, nullptr);
}
