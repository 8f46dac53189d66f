// Reporting to the server: started reports (ErrorGuard), reports made at a
// site, and ReportedError, the fault payload that carries a prepared ERROR
// report to the entry wrapper.
//
// In C++ an ERROR report may only be finished (errfinish longjmps) once no
// destructor is pending. A reporting site therefore prepares its report and
// raises it as a ReportedError; the entry wrapper starts and finishes it
// after the unwinding has run every destructor.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zebx/pure/error.hpp"
#include "zebx/pure/format.hpp"

namespace zeb {

// Server message levels used by the libraries (the server's numbers).
enum Level : int {
    kDebug5 = 10,
    kDebug3 = 12,
    kDebug2 = 13,
    kDebug1 = 14,
    kLog = 15,
    kInfo = 17,
    kNotice = 18,
    kWarning = 19,
    kError = 21,
};

// A started server report. `filename` is the reporting component's path
// (a string literal, it must outlive the report), null when the server
// declined to start the report.
struct ErrorGuard {
    const char* filename = nullptr;
    std::size_t filename_len = 0;
    std::uint32_t lineno = 0;

    bool started() const noexcept { return filename != nullptr; }
    // errmsg/errdetail/errhint with text made safe by format_for_c.
    void message(std::string_view msg) const;
    // errmsg("%s", msg): the text reaches the server unchanged.
    void message_literal(const std::string& msg) const;
    void detail(std::string_view msg) const;
    void hint(std::string_view msg) const;
    void sqlstate(int code) const;
    // errfinish; for ERROR this does not return.
    void finish() const;
};

// errstart with the level and a null domain.
ErrorGuard pg_errstart(int level, const char* component, std::uint32_t line);

// One complete non-ERROR report (skipped when the server declines it).
void report(int level, const char* component, std::uint32_t line, std::string_view msg);

// The payload that carries a prepared ERROR report to the entry wrapper.
class ReportedError {
public:
    ReportedError(const char* component, std::uint32_t line, std::string msg)
        : component_(component), line_(line), message_(std::move(msg)) {}
    ReportedError& with_sqlstate(int code) { sqlstate_ = code; return *this; }
    ReportedError& with_detail(std::string d) { detail_ = std::move(d); return *this; }
    ReportedError& with_hint(std::string h) { hint_ = std::move(h); return *this; }

    const char* component() const noexcept { return component_; }
    std::uint32_t line() const noexcept { return line_; }
    const std::string& message() const noexcept { return message_; }
    // Whether the guard below is meaningful (always, for our sites).
    bool flag() const noexcept { return true; }
    // Start the prepared report; the caller finishes it.
    ErrorGuard start() const;

private:
    const char* component_;
    std::uint32_t line_;
    std::string message_;
    std::optional<int> sqlstate_;
    std::optional<std::string> detail_;
    std::optional<std::string> hint_;
};

// Raise an ERROR report from a site: prefix + the error with its chain of
// causes (or with its own message alone when `chain` is false).
[[noreturn]] void raise_error(const char* component, std::uint32_t line, std::string_view prefix,
                              const Error& err, bool chain = true);
[[noreturn]] void raise_message(const char* component, std::uint32_t line, std::string msg);

}  // namespace zeb

#define ZEB_REPORT(level, component, msg) ::zeb::report((level), (component), __LINE__, (msg))
#define ZEB_RAISE(component, prefix, err) ::zeb::raise_error((component), __LINE__, (prefix), (err))
#define ZEB_RAISE_OWN(component, prefix, err) \
    ::zeb::raise_error((component), __LINE__, (prefix), (err), false)
#define ZEB_RAISE_MSG(component, msg) ::zeb::raise_message((component), __LINE__, (msg))
