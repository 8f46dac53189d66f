// Error-handling set-up of a library (the per-process error context and the
// fault hook) and the turning of a caught fault into a server error.
#pragma once

#include <exception>
#include <optional>

#include "zebx/bindings/report.hpp"

extern "C" {
struct ErrorData;
}

namespace zeb {

// One-time set-up with the given context name; later calls do nothing.
void init_error_handling(const char* context_name);

// First step of every entry wrapper: warns and sets up with the fallback name
// when the library's _PG_init never ran in this process.
void check_error_handling_setup();

// The library set-up step that begins every _PG_init. `product` is the
// library's product word ("telk", "vombra", "nupra").
void library_setup(const char* product);

// Whether the calling thread is the backend's own thread.
bool on_backend_thread() noexcept;

// What a caught fault becomes.
struct PanicOutcome {
    // A started ERROR report to finish, or none.
    std::optional<ErrorGuard> report;
    // A server error to re-raise unchanged (carried by ServerError).
    ErrorData* server_error = nullptr;
};

// Consumes the payload (the exception_ptr is released before any report is
// started, since finishing the report leaves by longjmp). Never throws: when
// the report cannot be built (out of memory) it is a fixed one.
PanicOutcome handle_panic(std::exception_ptr&& payload) noexcept;

// The fixed texts of the fault report.
inline constexpr const char* kPanicDetail = "Internal code of the extension caused a fault.";
inline constexpr const char* kPanicHint =
    "Find out which internal code of the extension caused the fault; the server log has its location.";
inline constexpr const char* kNonTextPayload = "<non-text payload>";

}  // namespace zeb
