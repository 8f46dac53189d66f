#include "zebx/bindings/pg.hpp"

extern "C" {
#include "common/file_perm.h"
}

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "zeb/panic/backtrace.hpp"
#include "zeb/panic/backtrace_capture.hpp"
#include "zeb/panic/backtrace_cleanup.hpp"
#include "zeb/panic/panic_handler.hpp"
#include "zebx/bindings/report.hpp"
#include "zebx/bindings/services.hpp"

// The host's settings; on a stock server without lmx_host they are absent
// and read as off.
#define BACKTRACE_SETTINGS_IMPORT __attribute__((weak, visibility("default")))
#include "lmx_host/backtrace_settings.h"

// The host server calls this to have a backtrace written for a report with
// the given SQLSTATE (packed). It has no function-info record, so it cannot
// be declared as an SQL function.
ZEB_EXPORT void zeb_generate_backtrace(int32_t sqlstate);

namespace zeb {
namespace {

namespace fs = std::filesystem;
using backtrace::PanicOrigin;

constexpr const char* kComponent = "zeb_panic_handler";
constexpr const char* kWriterComponent = "zeb_panic_handler::backtrace";

std::atomic<std::uint64_t> g_file_counter{0};
bool g_busy = false;  // a backtrace is being written (backend thread only)

struct HostSettings {
    bool enabled = false;
    std::int32_t max_age = 0;
    std::int32_t max_count = 0;
};

HostSettings host_settings() noexcept {
    HostSettings s;
    if (&enable_backtrace != nullptr) s.enabled = enable_backtrace;
    if (&zeb_backtrace_max_age != nullptr) s.max_age = zeb_backtrace_max_age;
    if (&zeb_backtrace_max_count != nullptr) s.max_count = zeb_backtrace_max_count;
    return s;
}

// The clean-up stops early once a cancel or termination is pending. It only
// looks: it runs inside the fault hook and inside the host's requests, where
// raising the cancel's error would replace the fault's report or run inside
// the host's own error handling. The server acts on the pending interrupt at
// its next check.
bool interrupt_pending() { return QueryCancelPending || ProcDiePending; }

std::string backtrace_dir() { return (fs::path(get_data_dir()) / "backtrace").string(); }

// Creates the directory (and its parents) with the server's mode for
// directories under the data directory; the error text on failure.
std::optional<std::string> make_dir(const std::string& dir) {
    std::error_code ec;
    const fs::path p(dir);
    if (p.has_parent_path()) fs::create_directories(p.parent_path(), ec);
    if (ec) return ec.message();
    if (::mkdir(dir.c_str(), pg_dir_create_mode) == 0) return std::nullopt;
    const int err = errno;
    if (err == EEXIST && fs::is_directory(p, ec)) return std::nullopt;
    return std::strerror(err);
}

std::string next_file_name(const std::string& dir) {
    return dir + "/backtrace-" + std::to_string(getpid()) + "-" + std::to_string(syscall(SYS_gettid)) + "-" +
           std::to_string(g_file_counter.fetch_add(1));
}

// Writes all of `text`; the error text on failure.
std::optional<std::string> write_all(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n < 0 ? std::strerror(errno) : "nothing written";
        done += static_cast<std::size_t>(n);
    }
    return std::nullopt;
}

}  // namespace

BacktraceWriter::~BacktraceWriter() {
    if (fd_ != kStderr) ::close(fd_);
}

void BacktraceWriter::write_backtrace(const backtrace::ZebBacktrace& bt, const std::optional<PanicOrigin>& origin) {
    std::optional<std::string> err;
    try {
        err = write_all(fd_, backtrace::backtrace_document(bt, origin) + "\n");
    } catch (const std::exception& e) {
        err = e.what();
    }
    if (err) report(kLog, kWriterComponent, __LINE__, "Could not write the backtrace: " + *err);
}

BacktraceWriter create_backtrace_writer(const std::string& dir) {
    if (auto err = make_dir(dir)) {
        report(kLog, kWriterComponent, __LINE__,
               "Unable to create directory " + dir + " for backtrace output: " + *err + "\nfalling back to stderr");
        return BacktraceWriter();
    }
    const std::string path = next_file_name(dir);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, pg_file_create_mode);
    if (fd < 0) {
        report(kLog, kWriterComponent, __LINE__,
               "Unable to create backtrace output file " + path + ": " + std::strerror(errno));
        return BacktraceWriter();
    }
    BacktraceWriter w(fd);
    report(kLog, kWriterComponent, __LINE__, "Writing backtrace to " + path);
    return w;
}

void generate_backtrace(std::int32_t sqlstate, const std::optional<PanicOrigin>& origin) noexcept {
    // Capture and symbol lookup are not for pool threads, and a fault while
    // writing must not start another backtrace.
    if (!on_backend_thread() || g_busy) return;
    g_busy = true;
    try {
        const HostSettings s = host_settings();
        const std::string dir = backtrace_dir();
        if (auto err = backtrace::cleanup_backtrace_files(dir, s.max_age, s.max_count, &interrupt_pending))
            report(kWarning, kComponent, __LINE__, "Unable to cleanup backtrace storage: " + *err);
        if (s.enabled && backtrace::sqlstate_writes_backtrace(sqlstate)) {
            BacktraceWriter w = create_backtrace_writer(dir);
            w.write_backtrace(backtrace::capture_backtrace(), origin);
        }
    } catch (...) {
        // Out of memory or a server error while reporting: the backtrace is
        // lost, the fault's own report is not.
    }
    g_busy = false;
}

void generate_fault_backtrace(const char* file, std::uint32_t line) noexcept {
    try {
        std::optional<PanicOrigin> origin;
        if (file != nullptr && line != 0) origin = PanicOrigin{file, line};
        generate_backtrace(backtrace::kFaultSqlstate, origin);
    } catch (...) {
        // Copying the file name failed: no backtrace.
    }
}

}  // namespace zeb

void zeb_generate_backtrace(int32_t sqlstate) { zeb::generate_backtrace(sqlstate, std::nullopt); }
