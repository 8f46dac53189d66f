#include "zebx/bindings/pg.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <string>

#include "zeb/panic/backtrace.hpp"
#include "zeb/panic/panic_handler.hpp"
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
std::once_flag g_once;
pid_t g_backend_tid = 0;

std::string context_name_for(const char* product) {
    return std::string("zeb error context of extension ") + product;
}

void log_fault(const std::string* msg, const std::source_location* loc) {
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
bool fault_hook(const std::string* msg, const std::source_location* loc) {
    if (!on_backend_thread()) return false;
    try {
        log_fault(msg, loc);
    } catch (...) {
        return false;  // logged again when the wrapper catches the fault
    }
    return true;
}

}  // namespace

bool on_backend_thread() noexcept {
    pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));
    if (g_backend_tid != 0) return tid == g_backend_tid;
    return tid == getpid();
}

void init_error_handling(const char* context_name) {
    std::call_once(g_once, [&] {
        g_backend_tid = static_cast<pid_t>(syscall(SYS_gettid));
        // AllocSetContextCreate requires a constant name: keep a copy that
        // lives for the process.
        char* name = strdup(context_name);
        MemoryContext ctx = AllocSetContextCreateInternal(TopMemoryContext, name, ALLOCSET_DEFAULT_SIZES);
        MemoryContext old = MemoryContextSwitchTo(ctx);
        set_fault_hook(&fault_hook);
        MemoryContextSwitchTo(old);
        report(kDebug5, kComponent, __LINE__, "zeb: error context initialized");
        g_error_context = ctx;
    });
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

PanicOutcome handle_panic(std::exception_ptr&& payload) {
    std::exception_ptr ep = std::move(payload);
    payload = nullptr;
    std::string text;
    bool logged = true;
    const std::source_location* loc = nullptr;
    std::source_location loc_copy;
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

}  // namespace zeb

void zeb_init_error_handling(void) { zeb::init_error_handling(zeb::kHostName); }
