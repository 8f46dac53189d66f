// Emptying the trash (see vombra/trash.hpp).
#include "vombra/trash.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <set>
#include <string>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace vombra {

namespace {

using K = VombraFilesystemError::Kind;

struct DirCloser {
    void operator()(DIR* d) const noexcept { ::closedir(d); }
};

// Removes `file` unless a reader holds it; the size removed, or nothing.
std::optional<std::uint64_t> remove_unless_read(const fs::path& file, bool& in_use) {
    in_use = false;
    int fd;
    do {
        fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::nullopt;
    std::optional<std::uint64_t> removed;
    struct stat held, named;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        in_use = errno == EWOULDBLOCK;
    } else if (::fstat(fd, &held) == 0 && ::lstat(file.c_str(), &named) == 0 && held.st_ino == named.st_ino &&
               held.st_dev == named.st_dev && ::unlink(file.c_str()) == 0) {
        removed = static_cast<std::uint64_t>(held.st_size);
    }
    ::close(fd);
    return removed;
}

}  // namespace

zeb::Result<TrashSweep, VombraFilesystemError> empty_trash_dir(const fs::path& trash_dir, std::time_t cutoff,
                                                               bool per_entry_time,
                                                               const std::function<void()>& tick) {
    TrashSweep sweep;
    struct stat top;
    if (::lstat(trash_dir.c_str(), &top) != 0) {
        if (errno == ENOENT) return sweep;
        return zeb::fail(VombraFilesystemError::with_os_error(K::ReadMetadata, trash_dir, errno));
    }
    // Never through a symbolic link: only what lies under the trash goes.
    if (!S_ISDIR(top.st_mode)) return sweep;
    struct Pending {
        fs::path dir;
        std::time_t entered;  // the time its store entered the trash (root's trash), else 0
        bool is_top;
    };
    std::vector<Pending> pending{{trash_dir, 0, true}};
    std::vector<fs::path> visited;  // parents before children
    // Inodes of which a name was removed: a store copied from another one
    // shares its files' inodes (hard links), and removing one name sets the
    // change time of the others. They were old enough before that.
    std::set<std::pair<dev_t, ino_t>> removed;
    while (!pending.empty()) {
        Pending p = std::move(pending.back());
        pending.pop_back();
        // The names first: entries removed while a directory is being read
        // may hide others from the reading.
        std::vector<std::string> names;
        {
            std::unique_ptr<DIR, DirCloser> dir(::opendir(p.dir.c_str()));
            if (!dir) {
                if (errno == ENOENT || errno == ENOTDIR) continue;
                return zeb::fail(VombraFilesystemError::with_os_error(K::OpenFile, p.dir, errno));
            }
            for (;;) {
                errno = 0;
                const dirent* e = ::readdir(dir.get());
                if (e == nullptr) {
                    if (errno != 0) return zeb::fail(VombraFilesystemError::with_os_error(K::ReadFile, p.dir, errno));
                    break;
                }
                const std::string_view name(e->d_name);
                if (name != "." && name != "..") names.emplace_back(name);
            }
        }
        if (!p.is_top) visited.push_back(p.dir);
        for (const std::string& name : names) {
            if (tick) tick();
            const fs::path path = p.dir / name;
            struct stat st;
            if (::lstat(path.c_str(), &st) != 0) continue;  // gone meanwhile
            if (S_ISDIR(st.st_mode)) {
                const std::time_t entered = p.is_top && per_entry_time ? st.st_ctim.tv_sec : p.entered;
                pending.push_back({path, entered, false});
                continue;
            }
            if (!S_ISREG(st.st_mode)) continue;
            const std::time_t moved = std::max<std::time_t>(st.st_ctim.tv_sec, p.entered);
            if (moved > cutoff && removed.count({st.st_dev, st.st_ino}) == 0) continue;
            bool in_use = false;
            if (auto size = remove_unless_read(path, in_use)) {
                removed.insert({st.st_dev, st.st_ino});
                ++sweep.files;
                sweep.bytes += *size;
            } else if (in_use) {
                ++sweep.in_use;
            }
        }
    }
    // Children were visited after their parents: the reverse order removes
    // each directory after what it held.
    for (auto it = visited.rbegin(); it != visited.rend(); ++it) (void)::rmdir(it->c_str());
    return sweep;
}

}  // namespace vombra
