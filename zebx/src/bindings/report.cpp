/*
 * Error reporting through the server's ereport protocol. An ErrorGuard is opened by errstart,
 * filled with code, message, detail and hint, and closed by finish. ReportedError carries those
 * pieces as a C++ exception and replays them through start; raise_error builds one from an Error
 * and its causes. Text passes through format_for_c because the server treats each piece as a
 * format string.
 */
#include "zebx/bindings/pg.hpp"

#include <cstring>

#include "zebx/bindings/guard.hpp"
#include "zebx/bindings/report.hpp"

namespace zeb {

// The server-free codes are packed as the server packs its own.
static_assert(sqlstate::kInvalidParameterValue == ERRCODE_INVALID_PARAMETER_VALUE);
static_assert(sqlstate::kInvalidTextRepresentation == ERRCODE_INVALID_TEXT_REPRESENTATION);
static_assert(sqlstate::kUndefinedObject == ERRCODE_UNDEFINED_OBJECT);
static_assert(sqlstate::kDataCorrupted == ERRCODE_DATA_CORRUPTED);
static_assert(sqlstate::kExternalRoutineException == ERRCODE_EXTERNAL_ROUTINE_EXCEPTION);

// errstart returns false when the level would be neither logged nor sent, and then no file or line
// is stored in the guard. The stored length counts the terminating NUL.
ErrorGuard pg_errstart(int level, const char* component, std::uint32_t line) {
    ErrorGuard g;
    if (errstart(level, nullptr)) {
        g.filename = component;
        g.filename_len = std::strlen(component) + 1;
        g.lineno = line;
    }
    return g;
}

void ErrorGuard::message(std::string_view msg) const {
    auto f = format_for_c(msg);
    errmsg(f ? f->c_str() : kFormattingFailed);
}

// The text is passed as the argument to "%s", so it needs no escaping.
void ErrorGuard::message_literal(const std::string& msg) const { errmsg("%s", msg.c_str()); }

void ErrorGuard::detail(std::string_view msg) const {
    auto f = format_for_c(msg);
    errdetail(f ? f->c_str() : kFormattingFailed);
}

void ErrorGuard::hint(std::string_view msg) const {
    auto f = format_for_c(msg);
    errhint(f ? f->c_str() : kFormattingFailed);
}

void ErrorGuard::sqlstate(int code) const { errcode(code); }

void ErrorGuard::finish() const { errfinish(filename, static_cast<int>(lineno), nullptr); }

void report(int level, const char* component, std::uint32_t line, std::string_view msg) {
    // Guarded: even a report below ERROR can fail inside the server (out of
    // memory), and this is called from frames that own C++ objects.
    auto f = format_for_c(msg);
    // The escaped text is built before the guard, and f stays alive until the lambda has run, so
    // the pointer remains valid inside it.
    const char* text = f ? f->c_str() : kFormattingFailed;
    const int lineno = static_cast<int>(line);
    pg_guard([&] {
        if (errstart(level, nullptr)) {
            errmsg(text);
            errfinish(component, lineno, nullptr);
        }
    });
}

// An unstarted guard is returned with nothing added. Otherwise the code goes first, then the
// message, detail and hint, and the caller closes the guard with finish.
ErrorGuard ReportedError::start() const {
    ErrorGuard g = pg_errstart(ERROR, component_, line_);
    if (!g.started()) return g;
    if (sqlstate_) g.sqlstate(*sqlstate_);
    g.message(message_);
    if (detail_) g.detail(*detail_);
    if (hint_) g.hint(*hint_);
    return g;
}

void raise_error(const char* component, std::uint32_t line, std::string_view prefix,
                 const Error& err, bool chain) {
    std::string msg(prefix);
    // With chain set, the prefix is followed by the error's message and then one "  -> " line for
    // each cause.
    msg += chain ? chain_of_causes(err) : err.message();
    ReportedError r(component, line, std::move(msg));
    ReportFacts facts = report_facts(err);
    if (facts.sqlstate != sqlstate::kNone) r.with_sqlstate(facts.sqlstate);
    if (!facts.detail.empty()) r.with_detail(std::move(facts.detail));
    if (!facts.hint.empty()) r.with_hint(std::move(facts.hint));
    throw r;
}

void raise_message(const char* component, std::uint32_t line, std::string msg) {
    throw ReportedError(component, line, std::move(msg));
}

}  // namespace zeb
