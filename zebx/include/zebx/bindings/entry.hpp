// The entry wrapper every exported SQL function runs through, and the macros
// that declare an SQL function and a library's module block.
//
//   ZEB_PG_FUNCTION(telk_version, "telk::log", "telk_version: ") {
//       ... body using `fc` (a zeb::ZebFunctionCallInfo) ...
//       return datum;
//   }
//
// The name is parenthesised in the definition so that SQL names which are
// also function-like macros of the server (elog) are not expanded.
//
// The body reports its error values with ZEB_RAISE (which raises a prepared
// report as ReportedError); internal faults are exceptions; server errors
// come back from pg_guard as ServerError. The wrapper catches all of them,
// lets the unwinding run every destructor, and only then hands the outcome
// to the server, which leaves by its own error exit.
#pragma once

#include "zebx/bindings/pg.hpp"

#include "zebx/bindings/fcinfo.hpp"
#include "zebx/bindings/report.hpp"

namespace zeb {

struct FunctionSite {
    const char* component;  // reporting component path, e.g. "telk::log"
    const char* prefix;     // message prefix, e.g. "debug: "
};

using BodyFn = RawDatum (*)(ZebFunctionCallInfo);

// Steps of the wrapper: set-up check, frame handle, body, and the fault
// bridge. Never lets an exception escape.
Datum run_entry(FunctionCallInfo fcinfo, BodyFn body, const FunctionSite& site) noexcept;

// The one function-info record (calling convention 1) shared by every SQL
// function of a library.
const Pg_finfo_record* finfo_v1() noexcept;

}  // namespace zeb

#define ZEB_PG_FUNCTION(name, component, prefix)                                           \
    static ::zeb::RawDatum name##_body(::zeb::ZebFunctionCallInfo fc);                     \
    ZEB_EXPORT const Pg_finfo_record* pg_finfo_##name(void);                               \
    const Pg_finfo_record* pg_finfo_##name(void) { return ::zeb::finfo_v1(); }             \
    ZEB_EXPORT Datum(name)(PG_FUNCTION_ARGS);                                              \
    Datum(name)(PG_FUNCTION_ARGS) {                                                        \
        static constexpr ::zeb::FunctionSite site{component, prefix};                     \
        return ::zeb::run_entry(fcinfo, &name##_body, site);                               \
    }                                                                                      \
    static ::zeb::RawDatum name##_body([[maybe_unused]] ::zeb::ZebFunctionCallInfo fc)

// The module magic block (from the server's own headers) and the start of
// _PG_init with the library set-up step; the block that follows is the rest
// of the library's _PG_init.
#define ZEB_EXTENSION_INIT(product)                 \
    extern "C" {                                    \
    PG_MODULE_MAGIC;                                \
    }                                               \
    static void zeb_library_init(void);             \
    ZEB_EXPORT void _PG_init(void);                 \
    void _PG_init(void) {                           \
        ::zeb::library_setup_entry(product);        \
        ::zeb::run_init(&zeb_library_init);         \
    }                                               \
    static void zeb_library_init(void)

namespace zeb {
void library_setup_entry(const char* product) noexcept;
// Runs the rest of _PG_init under the same fault bridge as SQL functions.
void run_init(void (*fn)()) noexcept;
// Runs a callback that the server calls (transaction, expression-context
// callbacks) under the same fault bridge: an exception becomes the server
// error it stands for, after the unwinding.
void run_callback(void (*fn)(void*), void* arg) noexcept;
}  // namespace zeb
