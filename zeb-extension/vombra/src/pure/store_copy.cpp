// Copies of whole stores and their move into the root's trash (see
// vombra/store_copy.hpp).
#include "vombra/store_copy.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <memory>
#include <utility>

#include "vombra/posix_io.hpp"
#include "vombra/vacuum.hpp"

namespace vombra {

namespace {

using K = VombraFilesystemError::Kind;

VombraFilesystemError os_fail(K kind, const fs::path& p, int err) {
    return VombraFilesystemError::with_os_error(kind, p, err);
}

using posix::Fd;
using posix::fsync_retry;
using posix::open_retry;

// Writes the whole buffer; 0 or the error number.
int write_all(int fd, const char* p, std::size_t n) {
    // A write may take fewer bytes than asked, so the loop advances by what was written. EINTR
    // retries, and a zero-byte write is reported as EIO so the loop cannot spin.
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (w == 0) return EIO;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return 0;
}

// Syncs the directory's own entries, so that a create or rename inside it survives a crash.
FsResult sync_dir(const fs::path& dir) {
    Fd fd(open_retry(dir.c_str(), O_RDONLY | O_DIRECTORY));
    if (fd.get() < 0) return zeb::fail(os_fail(K::OpenFile, dir, errno));
    if (fsync_retry(fd.get()) != 0) return zeb::fail(os_fail(K::SyncFile, dir, errno));
    return {};
}

// Errors meaning the file system will not make this hard link (another device, no support, too
// many links), as opposed to a real failure; the caller then copies the bytes instead.
bool link_refused(int err) {
    return err == EXDEV || err == EPERM || err == EMLINK || err == ENOTSUP || err == EOPNOTSUPP || err == ENOSYS;
}

// Copies the bytes of `from` to a new file beside `to` and renames it into
// place, so that `to` never holds a part of the file. The copy keeps the
// source's permission bits and times. false: the source vanished.
zeb::Result<bool, VombraFilesystemError> copy_bytes(const fs::path& from, const fs::path& to, std::uint64_t& bytes,
                                                    const std::function<void()>& tick) {
    // O_NOFOLLOW makes a symbolic link in the source's place fail rather than be copied through.
    // ENOENT means the source left after it was listed, which is not an error.
    Fd in(open_retry(from.c_str(), O_RDONLY | O_NOFOLLOW));
    if (in.get() < 0) {
        if (errno == ENOENT) return false;
        return zeb::fail(os_fail(K::OpenFile, from, errno));
    }
    struct stat st;
    if (::fstat(in.get(), &st) != 0) return zeb::fail(os_fail(K::ReadMetadata, from, errno));
    fs::path part = to;
    // The part name carries the process id, e.g. target "data" in process 4711 gives
    // "data.part-4711", so two processes never share one part file.
    part += ".part-" + std::to_string(::getpid());
    ::unlink(part.c_str());  // a leftover of an interrupted copy
    Fd out(open_retry(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, st.st_mode & 07777));
    if (out.get() < 0) return zeb::fail(os_fail(K::CreateFile, part, errno));
    // Every failure after the part exists removes it; the error names the target path.
    auto fail_out = [&](K kind, int err) {
        ::unlink(part.c_str());
        return zeb::fail(os_fail(kind, to, err));
    };
    std::unique_ptr<char[]> buf(new char[kIoChunk]);
    for (;;) {
        const ssize_t r = ::read(in.get(), buf.get(), kIoChunk);
        if (r < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::unlink(part.c_str());
            return zeb::fail(os_fail(K::ReadFile, from, err));
        }
        if (r == 0) break;
        if (int err = write_all(out.get(), buf.get(), static_cast<std::size_t>(r)); err != 0)
            return fail_out(K::WriteFile, err);
        // Bytes are counted per written chunk, so a copy that fails later still adds its partial
        // bytes.
        bytes += static_cast<std::uint64_t>(r);
        // tick may throw to stop the copy; the part is removed before the exception passes on.
        if (tick) {
            try {
                tick();
            } catch (...) {
                ::unlink(part.c_str());
                throw;
            }
        }
    }
    // Times are set before fsync so they become durable with the data; a failure to set them is
    // ignored.
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    (void)::futimens(out.get(), times);
    if (fsync_retry(out.get()) != 0) return fail_out(K::SyncFile, errno);
    // release() hands the descriptor to close so Fd does not close it twice; EINTR on close is not
    // a failure.
    if (::close(out.release()) != 0 && errno != EINTR) return fail_out(K::WriteFile, errno);
    // rename replaces the target in one step, so a reader sees no file or the whole copy; the
    // directory is not synced here.
    if (::rename(part.c_str(), to.c_str()) != 0) return fail_out(K::CreateFile, errno);
    return true;
}

// Copies one regular file unless the target exists. Files whose name value_file_txid accepts are
// first hard-linked, sharing data instead of copying; other files, and refused links, are copied
// byte for byte. Each outcome is counted in stats.
FsResult copy_file_entry(const fs::path& from, const fs::path& to, CopyStats& stats,
                         const std::function<void()>& tick) {
    struct stat st;
    // An existing entry of any type counts as present and is left alone, so an interrupted copy
    // can be rerun.
    if (::lstat(to.c_str(), &st) == 0) {
        ++stats.present;
        return {};
    }
    if (value_file_txid(from.filename()).has_value()) {
        if (::link(from.c_str(), to.c_str()) == 0) {
            ++stats.linked;
            return {};
        }
        const int err = errno;
        if (err == ENOENT) return {};  // moved away meanwhile
        if (err == EEXIST) {
            ++stats.present;
            return {};
        }
        if (!link_refused(err)) return zeb::fail(os_fail(K::CreateFile, to, err));
        // Only the first refusal's text is kept, as a sample of why linking failed.
        if (stats.link_refused.empty()) stats.link_refused = os_error_text(err);
    }
    // false means the source vanished before opening; that is neither counted nor an error.
    const bool copied = ZEB_TRY(copy_bytes(from, to, stats.copied_bytes, tick));
    if (copied) ++stats.copied;
    return {};
}

struct DirCloser {
    void operator()(DIR* d) const noexcept { ::closedir(d); }
};

}  // namespace

// One decimal id per line; empty, non-numeric, overflowing or zero lines are skipped, and a
// repeated id keeps only its first place. E.g. "3\n0\nx\n7\n3" gives {3, 7}, the last line being
// parsed even without a newline.
std::vector<std::uint32_t> parse_origin(std::string_view text) {
    std::vector<std::uint32_t> out;
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        const std::string_view line = text.substr(0, nl);
        std::uint32_t id = 0;
        auto [p, ec] = std::from_chars(line.data(), line.data() + line.size(), id);
        if (ec == std::errc() && p == line.data() + line.size() && id != 0) {
            bool seen = false;
            for (auto x : out) seen = seen || x == id;
            if (!seen) out.push_back(id);
        }
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return out;
}

// Inverse of parse_origin: {3, 7} gives "3\n7\n".
std::string origin_text(const std::vector<std::uint32_t>& dbids) {
    std::string s;
    for (auto id : dbids) s += std::to_string(id) + "\n";
    return s;
}

// A missing origin file gives an empty list, not an error.
zeb::Result<std::vector<std::uint32_t>, VombraFilesystemError> read_origin_file(const fs::path& db_dir) {
    const fs::path file = db_dir / kOriginFileName;
    Fd fd(open_retry(file.c_str(), O_RDONLY | O_NOFOLLOW));
    if (fd.get() < 0) {
        if (errno == ENOENT) return std::vector<std::uint32_t>{};
        return zeb::fail(os_fail(K::OpenFile, file, errno));
    }
    std::string text;
    char buf[4096];
    for (;;) {
        const ssize_t r = ::read(fd.get(), buf, sizeof buf);
        if (r < 0) {
            if (errno == EINTR) continue;
            return zeb::fail(os_fail(K::ReadFile, file, errno));
        }
        if (r == 0) break;
        text.append(buf, static_cast<std::size_t>(r));
        // Reading stops once past 1 MiB, and what was read so far is parsed as it is.
        if (text.size() > (std::size_t{1} << 20)) break;  // no store is copied that often
    }
    return parse_origin(text);
}

// Writes through a part file and rename, then syncs db_dir, so the file holds the old or the whole
// new list. Any failed step removes the part and reports WriteFile; err keeps the first error
// number.
FsResult write_origin_file(const fs::path& db_dir, const std::vector<std::uint32_t>& dbids) {
    const fs::path file = db_dir / kOriginFileName;
    fs::path part = file;
    part += ".part-" + std::to_string(::getpid());
    ::unlink(part.c_str());
    Fd fd(open_retry(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600));
    if (fd.get() < 0) return zeb::fail(os_fail(K::CreateFile, part, errno));
    const std::string text = origin_text(dbids);
    int err = write_all(fd.get(), text.data(), text.size());
    if (err == 0 && fsync_retry(fd.get()) != 0) err = errno;
    if (err == 0 && ::close(fd.release()) != 0 && errno != EINTR) err = errno;
    if (err == 0 && ::rename(part.c_str(), file.c_str()) != 0) err = errno;
    if (err != 0) {
        ::unlink(part.c_str());
        return zeb::fail(os_fail(K::WriteFile, file, err));
    }
    return sync_dir(db_dir);
}

// Copies the tree under from into to, creating to and missing parents first. Only directories and
// regular files are copied; existing target entries are kept and counted as present, so a rerun
// fills in only what is missing.
zeb::Result<CopyStats, VombraFilesystemError> copy_store_tree(const fs::path& from, const fs::path& to,
                                                              const std::function<void()>& tick) {
    CopyStats stats;
    std::vector<fs::path> made;
    ZEB_TRY(create_dir_all(to, made));
    // made holds only directories create_dir_all actually created, so existing ones are not
    // counted.
    stats.directories += made.size();
    // Depth-first with a list of directories still to copy: no recursion.
    std::vector<std::pair<fs::path, fs::path>> pending{{from, to}};
    while (!pending.empty()) {
        auto [src, dst] = std::move(pending.back());
        pending.pop_back();
        std::unique_ptr<DIR, DirCloser> dir(::opendir(src.c_str()));
        if (!dir) {
            // A directory removed or replaced after it was queued is skipped.
            if (errno == ENOENT || errno == ENOTDIR) continue;  // removed meanwhile
            return zeb::fail(os_fail(K::OpenFile, src, errno));
        }
        for (;;) {
            // readdir returns null both at the end and on error; errno, cleared first, tells the
            // two apart.
            errno = 0;
            const dirent* e = ::readdir(dir.get());
            if (e == nullptr) {
                if (errno != 0) return zeb::fail(os_fail(K::ReadFile, src, errno));
                break;
            }
            const std::string_view name(e->d_name);
            if (name == "." || name == "..") continue;
            // Parts of copies in progress are no files of the store.
            if (name.find(".part-") != std::string_view::npos) continue;
            // tick is called per entry here and again per chunk inside copy_bytes.
            if (tick) tick();
            const fs::path s = src / e->d_name, d = dst / e->d_name;
            struct stat st;
            if (::lstat(s.c_str(), &st) != 0) {
                if (errno == ENOENT) continue;
                return zeb::fail(os_fail(K::ReadMetadata, s, errno));
            }
            if (S_ISDIR(st.st_mode)) {
                // A new directory keeps the source's permission bits; an existing one is reused
                // and still descended into.
                if (::mkdir(d.c_str(), st.st_mode & 07777) == 0) {
                    ++stats.directories;
                } else if (errno != EEXIST) {
                    return zeb::fail(os_fail(K::CreateDir, d, errno));
                }
                pending.emplace_back(s, d);
            } else if (S_ISREG(st.st_mode)) {
                ZEB_TRY(copy_file_entry(s, d, stats, tick));
            }
            // Anything else (a symbolic link, a socket) is no part of a store.
        }
    }
    return stats;
}

// On Linux syncfs flushes the whole file system holding dir. Elsewhere the tree is walked without
// recursion, syncing each non-directory entry, then each directory; symbolic links are not
// followed.
FsResult sync_tree(const fs::path& dir) {
#ifdef __linux__
    Fd fd(open_retry(dir.c_str(), O_RDONLY | O_DIRECTORY));
    if (fd.get() < 0) return zeb::fail(os_fail(K::OpenFile, dir, errno));
    if (::syncfs(fd.get()) != 0) return zeb::fail(os_fail(K::SyncFile, dir, errno));
    return {};
#else
    std::vector<fs::path> pending{dir};
    while (!pending.empty()) {
        fs::path d = std::move(pending.back());
        pending.pop_back();
        std::error_code ec;
        for (fs::directory_iterator it(d, ec), end; !ec && it != end; it.increment(ec)) {
            if (it->is_symlink(ec)) continue;
            if (it->is_directory(ec)) {
                pending.push_back(it->path());
            } else {
                ZEB_TRY(sync_path(it->path(), false));
            }
        }
        // An error from opening or advancing the iterator ends the loop and is reported here.
        if (ec) return zeb::fail(os_fail(K::ReadFile, d, ec.value()));
        ZEB_TRY(sync_dir(d));
    }
    return {};
#endif
}

// E.g. dbid 12, time 1000, pid 4711 gives "12-1000-4711".
std::string root_trash_entry_name(std::uint32_t dbid, std::time_t when, long pid) {
    return std::to_string(dbid) + "-" + std::to_string(static_cast<long long>(when)) + "-" + std::to_string(pid);
}

// Moves db_dir into the root's trash with one rename, creating the trash with owner-only mode if
// needed. Returns false if db_dir is gone before or during the move, true once moved and both
// directories are synced.
zeb::Result<bool, VombraFilesystemError> move_store_to_root_trash(const fs::path& root, const fs::path& db_dir,
                                                                  const std::string& entry_name) {
    struct stat st;
    if (::lstat(db_dir.c_str(), &st) != 0) {
        if (errno == ENOENT) return false;
        return zeb::fail(os_fail(K::ReadMetadata, db_dir, errno));
    }
    const fs::path trash = root / kRootTrashName;
    if (::mkdir(trash.c_str(), 0700) != 0 && errno != EEXIST) return zeb::fail(os_fail(K::CreateDir, trash, errno));
    const fs::path target = trash / entry_name;
    if (::rename(db_dir.c_str(), target.c_str()) != 0) {
        if (errno == ENOENT) return false;
        return zeb::fail(VombraFilesystemError::move_file(db_dir, target, os_error_text(errno)));
    }
    ZEB_TRY(sync_dir(trash));
    // The old parent lost the entry, so it is synced too; a bare name with no parent means the
    // current directory.
    ZEB_TRY(sync_dir(db_dir.parent_path().empty() ? fs::path(".") : db_dir.parent_path()));
    return true;
}

}  // namespace vombra
