// The walk of a directory tree of the store, shared by the vacuum pass and
// the store's statistics. Other processes change the tree while it is
// walked: a rollback removes the files and directories it made, a pass
// moves files to the trash and removes the directories it empties. An
// entry that vanishes between its listing and its use is skipped, never a
// failure. Iterative, at any depth, never through a symbolic link below
// the top.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "vombra/vacuum.hpp"
#include "zebx/pure/quote.hpp"

namespace vombra {

namespace {

// The errors of an entry that another process removed (or replaced by a
// file) after it was listed.
bool vanished(int err) { return err == ENOENT || err == ENOTDIR || err == ESTALE; }

// The open directories from the top to the one being read; closed on every
// way out, the interrupt checks' exceptions included.
class DirStack {
public:
    struct Frame {
        DIR* dir;
        fs::path path;
    };
    DirStack() = default;
    DirStack(const DirStack&) = delete;
    DirStack& operator=(const DirStack&) = delete;
    ~DirStack() {
        for (Frame& f : frames_) ::closedir(f.dir);
    }
    bool empty() const noexcept { return frames_.empty(); }
    Frame& top() noexcept { return frames_.back(); }
    void push(DIR* d, fs::path p) { frames_.push_back(Frame{d, std::move(p)}); }
    void pop() noexcept {
        ::closedir(frames_.back().dir);
        frames_.pop_back();
    }

private:
    std::vector<Frame> frames_;
};

zeb::Result<void, std::string> walk_failure(const fs::path& at, int err) {
    return zeb::fail(zeb::quote_trace(at.native()) + ": " + os_error_text(err));
}

// Opens the directory `name` of `parent` (or `path` when `parent` is -1)
// for listing; nullptr with errno set on failure.
DIR* open_dir(int parent, const char* name, bool follow) {
    int fd;
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
    do {
        fd = parent < 0 ? ::open(name, flags) : ::openat(parent, name, flags);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return nullptr;
    DIR* d = ::fdopendir(fd);
    if (d == nullptr) {
        const int err = errno;
        ::close(fd);
        errno = err;
    }
    return d;
}

}  // namespace

zeb::Result<void, std::string> walk_tree(const fs::path& top, const std::function<void()>& tick,
                                         const std::function<bool(const TreeEntry&)>& visit) {
    DirStack stack;
    DIR* first = open_dir(-1, top.c_str(), true);
    if (first == nullptr) {
        if (vanished(errno)) return {};  // nothing stored yet, or the database's store went away
        return walk_failure(top, errno);
    }
    stack.push(first, top);
    while (!stack.empty()) {
        DirStack::Frame& f = stack.top();
        errno = 0;
        const dirent* e = ::readdir(f.dir);
        if (e == nullptr) {
            const int err = errno;
            if (err != 0 && !vanished(err)) return walk_failure(f.path, err);
            stack.pop();
            continue;
        }
        const char* name = e->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        if (tick) tick();
        const int fd = ::dirfd(f.dir);
        bool directory = e->d_type == DT_DIR;
        if (e->d_type == DT_UNKNOWN) {
            struct stat st;
            if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                if (vanished(errno)) continue;
                return walk_failure(f.path / name, errno);
            }
            directory = S_ISDIR(st.st_mode);
        }
        fs::path path = f.path / name;
        if (!visit(TreeEntry{path, fd, name, directory}) || !directory) continue;
        DIR* sub = open_dir(fd, name, false);
        if (sub == nullptr) {
            // Gone, or replaced by a symbolic link, which is not followed.
            if (vanished(errno) || errno == ELOOP) continue;
            return walk_failure(path, errno);
        }
        stack.push(sub, std::move(path));  // `f` is not used past this point
    }
    return {};
}

zeb::Result<void, std::string> walk_window(const fs::path& db_dir, std::uint64_t start, std::uint64_t end,
                                           const WalkCallbacks& cb) {
    return walk_tree(db_dir, cb.tick, [&](const TreeEntry& e) {
        if (cb.trace)
            cb.trace("vombra vacuum from root: " + zeb::quote_trace(db_dir.native()) + ",entry: " +
                     zeb::quote_trace(e.path.native()));
        if (std::strncmp(e.name, kTrashDirName, std::strlen(kTrashDirName)) == 0) return false;
        if (e.directory) return true;
        const auto txid = value_file_txid(fs::path(e.name));
        if (txid && txid_in_window(*txid, start, end)) cb.file(e.path, *txid);
        return true;
    });
}

zeb::Result<StoreStats, std::string> store_stats(const fs::path& db_dir, const std::function<void()>& tick) {
    StoreStats s;
    // The size of a value file, or nothing when it is none (or vanished).
    auto value_size = [](const TreeEntry& e) -> std::optional<std::uint64_t> {
        if (e.directory || !value_file_txid(fs::path(e.name))) return std::nullopt;
        struct stat st;
        if (::fstatat(e.dirfd, e.name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
        return static_cast<std::uint64_t>(st.st_size);
    };
    auto in_store = walk_tree(db_dir, tick, [&](const TreeEntry& e) {
        if (std::strncmp(e.name, kTrashDirName, std::strlen(kTrashDirName)) == 0) return false;
        if (e.directory) {
            ++s.directories;
        } else if (const auto size = value_size(e)) {
            ++s.files;
            s.bytes += *size;
        }
        return true;
    });
    if (!in_store.ok()) return zeb::fail(std::move(in_store).error());
    auto in_trash = walk_tree(db_dir / kTrashDirName, tick, [&](const TreeEntry& e) {
        if (const auto size = value_size(e)) {
            ++s.trash_files;
            s.trash_bytes += *size;
        }
        return true;
    });
    if (!in_trash.ok()) return zeb::fail(std::move(in_trash).error());
    return s;
}

}  // namespace vombra
