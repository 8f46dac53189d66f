// The small POSIX pieces the file store's steps share: a descriptor closed on
// every path, and open/fsync retried when a signal interrupts them.
#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace vombra::posix {

// An open descriptor, closed on every path.
class Fd {
public:
    explicit Fd(int fd) noexcept : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const noexcept { return fd_; }
    // Gives the descriptor up; the destructor then does nothing.
    int release() noexcept { return std::exchange(fd_, -1); }
    // Closes now and reports the result; the destructor then does nothing.
    int close() noexcept { return ::close(std::exchange(fd_, -1)); }

private:
    int fd_;
};

// open(2) with O_CLOEXEC, again after EINTR.
inline int open_retry(const char* path, int flags, mode_t mode = 0) noexcept {
    int fd;
    do {
        fd = ::open(path, flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// fsync(2), again after EINTR.
inline int fsync_retry(int fd) noexcept {
    int rc;
    do {
        rc = ::fsync(fd);
    } while (rc != 0 && errno == EINTR);
    return rc;
}

}  // namespace vombra::posix
