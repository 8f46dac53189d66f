// Backtrace files: a stack backtrace of the backend's thread written under
// the data directory when an internal fault occurs or the host asks for one,
// and the clean-up that keeps that directory bounded. Governed by the host's
// settings (lmx_host/backtrace_settings.h), read at every request; without
// them nothing is written or deleted.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "zeb/panic/backtrace_format.hpp"

namespace zeb {

// Cleans up the backtrace directory, then writes one backtrace of the
// calling thread if the host has backtraces on and the code is not one of a
// failed login. Does nothing off the backend's thread or while already
// writing one. Never throws.
void generate_backtrace(std::int32_t sqlstate, const std::optional<backtrace::PanicOrigin>& origin) noexcept;

// The fault hook's step: a backtrace for an internal fault at `file`:`line`
// (no origin when the location is unknown).
void generate_fault_backtrace(const char* file, std::uint32_t line) noexcept;

// Where a backtrace goes: a new file of the backtrace directory, or the
// process's standard error when that cannot be created. Closes its file.
class BacktraceWriter {
public:
    BacktraceWriter() = default;  // standard error
    explicit BacktraceWriter(int fd) : fd_(fd) {}
    BacktraceWriter(BacktraceWriter&& o) noexcept : fd_(o.fd_) { o.fd_ = kStderr; }
    BacktraceWriter& operator=(BacktraceWriter&&) = delete;
    ~BacktraceWriter();

    void write_backtrace(const backtrace::ZebBacktrace& bt, const std::optional<backtrace::PanicOrigin>& origin);

private:
    static constexpr int kStderr = 2;
    int fd_ = kStderr;
};

// Creates the directory if needed and opens the next file of this process
// ("{dir}/backtrace-{pid}-{tid}-{n}"), reporting at LOG where the
// backtrace goes.
BacktraceWriter create_backtrace_writer(const std::string& dir);

}  // namespace zeb
