// File store operations on plain POSIX calls: the server's memory is never
// touched here, so the same code serves backends, the vacuum worker and the
// unit tests.
#include "vombra/filesystem.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <limits>
#include <utility>
#include <cerrno>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "vombra/posix_io.hpp"
#include "vombra/vombra_config.hpp"
#include "zebx/pure/panic.hpp"
#include "zebx/pure/quote.hpp"

namespace vombra {

std::string os_error_text(int err) {
    return std::system_category().message(err) + " (os error " + std::to_string(err) + ")";
}

VombraFilesystemError VombraFilesystemError::with_os_error(Kind kind, fs::path path, int err) {
    VombraFilesystemError e(kind);
    e.path_ = std::move(path);
    e.errno_ = err;
    return e;
}

VombraFilesystemError VombraFilesystemError::move_file(fs::path from, fs::path to, std::string copy_error) {
    VombraFilesystemError e(Kind::MoveFile);
    e.path_ = std::move(from);
    e.to_ = std::move(to);
    e.text_ = std::move(copy_error);
    return e;
}

VombraFilesystemError VombraFilesystemError::walk_entry(std::string walk_error) {
    VombraFilesystemError e(Kind::WalkEntry);
    e.text_ = std::move(walk_error);
    return e;
}

VombraFilesystemError VombraFilesystemError::incorrect_length(fs::path path, std::uint64_t expected,
                                                              std::uint64_t real) {
    VombraFilesystemError e(Kind::IncorrectLength);
    e.path_ = std::move(path);
    e.expected_ = expected;
    e.real_ = real;
    return e;
}

VombraFilesystemError VombraFilesystemError::bad_layout_marker(fs::path marker, std::string content) {
    VombraFilesystemError e(Kind::BadLayoutMarker);
    e.path_ = std::move(marker);
    e.text_ = std::move(content);
    return e;
}

VombraFilesystemError VombraFilesystemError::unsafe_root(fs::path root, std::string reason) {
    VombraFilesystemError e(Kind::UnsafeRoot);
    e.path_ = std::move(root);
    e.text_ = std::move(reason);
    return e;
}

namespace {

// As the server's errcode_for_file_access.
int sqlstate_for_os_error(int err) {
    switch (err) {
        case 0: return zeb::sqlstate::kIoError;
        case EPERM:
        case EACCES:
        case EROFS: return zeb::sqlstate::kInsufficientPrivilege;
        case ENOENT: return zeb::sqlstate::kUndefinedFile;
        case EEXIST: return zeb::sqlstate::kDuplicateFile;
        case ENOTDIR:
        case EISDIR:
        case ENOTEMPTY: return zeb::sqlstate::kWrongObjectType;
        case ENOSPC: return zeb::sqlstate::kDiskFull;
        case EDQUOT: return zeb::sqlstate::kDiskFull;
        case ENFILE:
        case EMFILE: return zeb::sqlstate::kInsufficientResources;
        default: return zeb::sqlstate::kIoError;
    }
}

}  // namespace

int VombraFilesystemError::sqlstate() const noexcept {
    switch (kind_) {
        case Kind::IncorrectLength: return zeb::sqlstate::kDataCorrupted;
        case Kind::BadLayoutMarker: return zeb::sqlstate::kDataCorrupted;
        case Kind::UnsafeRoot: return zeb::sqlstate::kObjectNotInPrerequisiteState;
        case Kind::WalkEntry:
        case Kind::MoveFile: return zeb::sqlstate::kIoError;
        default: return sqlstate_for_os_error(errno_);
    }
}

std::string VombraFilesystemError::hint() const {
    if (kind_ == Kind::BadLayoutMarker || utf8_lossy(path_.filename().native()) == kLayoutFileName)
        return "Restore the file: \"compact\" for a store made by this version, \"compact upgraded\" for one "
               "upgraded in place; make it readable by the server's user.";
    if (kind_ == Kind::UnsafeRoot)
        return std::string("Make the directory set in ") + kSettingStoragePath +
               " belong to the server's user, with no access for others (mode 0700).";
    if (errno_ == ENOENT && (kind_ == Kind::OpenFile || kind_ == Kind::ReadMetadata))
        return "The value's file is missing from the store; see whether it was moved to the trash "
               "(trash_file_path) or restored without the store.";
    return {};
}

std::string VombraFilesystemError::message() const {
    const std::string p = utf8_lossy(path_.native());
    const std::string os = os_error_text(errno_);
    switch (kind_) {
        case Kind::CreateDir: return "Module filesystem cannot create directory '" + p + "': " + os;
        case Kind::CreateFile: return "Module filesystem cannot create file '" + p + "': " + os;
        case Kind::OpenFile: return "Module filesystem cannot open file '" + p + "': " + os;
        case Kind::ReadFile: return "Module filesystem cannot read from file '" + p + "': " + os;
        case Kind::WriteFile: return "Module filesystem cannot write to file '" + p + "': " + os;
        case Kind::MoveFile:
            return "Module filesystem cannot move file '" + p + "' to '" + utf8_lossy(to_.native()) + "': " + text_;
        case Kind::ReadMetadata: return "Module filesystem cannot read metadata of file '" + p + "': " + os;
        case Kind::SyncFile: return "Module filesystem cannot sync file '" + p + "': " + os;
        case Kind::WalkEntry: return "Module filesystem cannot get filesystem entry: " + text_;
        case Kind::IncorrectLength:
            return "Module filesystem: incorrect len when write to file: '" + p + "'. Expected " +
                   std::to_string(expected_) + ", real wrote " + std::to_string(real_);
        case Kind::UnsafeRoot:
            return "Module filesystem refuses the storage root '" + p + "' set in " + kSettingStoragePath + ": " +
                   text_;
        case Kind::BadLayoutMarker:
            return "Module filesystem cannot use the layout marker '" + p + "': it holds " +
                   zeb::quote_trace(text_) + ", not a layout this version knows";
    }
    return "Module filesystem: unknown error";
}

std::string VombraFilesystemError::detail() const {
    if (kind_ == Kind::BadLayoutMarker || utf8_lossy(path_.filename().native()) == kLayoutFileName)
        return "The layout marker of a database directory says where its values lie; without it no value of the "
               "directory can be found.";
    return {};
}


// ---------------------------------------------------------------- paths

std::string uuid_pair(const Uuid& uuid, int index) {
    return hex_lower(std::span<const std::uint8_t>(uuid.data() + 2 * index, 2));
}

fs::path build_dir_path_dbroot(const fs::path& root, std::uint32_t dbid) {
    return root / std::to_string(dbid);
}

namespace {

fs::path append_levels(fs::path p, const Uuid& uuid) {
    for (int i = 0; i < 7; ++i) p /= uuid_pair(uuid, i);
    return p;
}

// The compact layout's two directory levels: the first two hexadecimal
// digits of the UUID (256 directories), then the third (16 under each).
std::string compact_level(const Uuid& uuid, int level) {
    const std::string h = hex_lower(std::span<const std::uint8_t>(uuid.data(), 2));
    return level == 0 ? h.substr(0, 2) : h.substr(2, 1);
}

fs::path append_compact_levels(fs::path p, const Uuid& uuid) {
    return p / compact_level(uuid, 0) / compact_level(uuid, 1);
}

}  // namespace

std::vector<Layout> StoreLayout::search_order() const {
    if (writes == Layout::Nested) return {Layout::Nested};
    if (has_nested) return {Layout::Compact, Layout::Nested};
    return {Layout::Compact};
}

std::string StoreLayout::describe() const {
    if (writes == Layout::Nested) return "nested";
    return has_nested ? "compact, upgraded from nested" : "compact";
}

fs::path build_dir_path(const fs::path& root, std::uint32_t dbid, const Uuid& uuid) {
    return build_dir_path(root, dbid, uuid, Layout::Nested);
}

fs::path build_trash_path(const fs::path& root, std::uint32_t dbid, const Uuid& uuid) {
    return build_trash_path(root, dbid, uuid, Layout::Nested);
}

fs::path build_file_path(const fs::path& dir, const Uuid& uuid, std::uint64_t number) {
    return build_file_path(dir, uuid, number, Layout::Nested);
}

fs::path build_dir_path(const fs::path& root, std::uint32_t dbid, const Uuid& uuid, Layout layout) {
    const fs::path db = build_dir_path_dbroot(root, dbid);
    return layout == Layout::Compact ? append_compact_levels(db, uuid) : append_levels(db, uuid);
}

fs::path build_trash_path(const fs::path& root, std::uint32_t dbid, const Uuid& uuid, Layout layout) {
    const fs::path trash = build_dir_path_dbroot(root, dbid) / kTrashDirName;
    return layout == Layout::Compact ? append_compact_levels(trash, uuid) : append_levels(trash, uuid);
}

std::string value_file_stem(const Uuid& uuid, Layout layout) {
    return layout == Layout::Compact ? hex_lower(std::span<const std::uint8_t>(uuid.data(), uuid.size()))
                                     : uuid_pair(uuid, 7);
}

fs::path build_file_path(const fs::path& dir, const Uuid& uuid, std::uint64_t number, Layout layout) {
    return dir / (value_file_stem(uuid, layout) + "." + std::to_string(number));
}

namespace {

bool all_lower_hex(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The UUID of `piece` ("/ab/c/{32 digits}.{n}", the path below the database
// directory) when it has the compact shape and its directories agree with
// its name.
std::optional<Uuid> compact_uuid(std::string_view piece) {
    if (piece.size() < 6 + 32 + 2 || piece[0] != '/' || piece[3] != '/' || piece[5] != '/') return std::nullopt;
    const std::string_view level0 = piece.substr(1, 2), level1 = piece.substr(4, 1), name = piece.substr(6);
    const std::size_t dot = name.find('.');
    if (dot != 32 || name.find('/') != std::string_view::npos) return std::nullopt;
    const std::string_view digits = name.substr(0, 32), ext = name.substr(33);
    if (ext.empty() || !std::all_of(ext.begin(), ext.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    if (!all_lower_hex(digits) || digits.substr(0, 2) != level0 || digits.substr(2, 1) != level1)
        return std::nullopt;
    return parse_uuid(digits);
}

}  // namespace

Uuid back_build_file_path(const fs::path& root, const fs::path& file,
                          const std::function<void(const std::string&)>& trace) {
    auto step = [&](const std::string& text) {
        if (trace) trace("back_bld_file_path: pure_file: " + text);
    };
    const std::string root_text = utf8_lossy(root.native());
    const std::string file_text = utf8_lossy(file.native());
    step(file_text);
    if (root_text.empty()) return Uuid{};
    const std::size_t first = file_text.find(root_text);
    if (first == std::string::npos)
        zeb::panic("file path '" + file_text + "' does not lie under the root '" + root_text + "'");
    const std::size_t start = first + root_text.size();
    const std::size_t next = file_text.find(root_text, start);
    std::string piece = file_text.substr(start, next == std::string::npos ? std::string::npos : next - start);
    step(piece);
    if (auto compact = compact_uuid(piece)) {
        step(hex_lower(std::span<const std::uint8_t>(compact->data(), compact->size())));
        return *compact;
    }
    piece = piece.substr(0, piece.find('.'));
    step(piece);
    std::string digits;
    for (char c : piece)
        if (c != '/') digits += c;
    step(digits);
    return parse_uuid(digits).value_or(Uuid{});
}

std::vector<fs::path> value_dir_chain(const fs::path& root, std::uint32_t dbid, const Uuid& uuid, Layout layout) {
    std::vector<fs::path> chain;
    fs::path d = build_dir_path_dbroot(root, dbid);
    std::vector<fs::path> down{d};
    if (layout == Layout::Compact) {
        for (int i = 0; i < 2; ++i) {
            d /= compact_level(uuid, i);
            down.push_back(d);
        }
    } else {
        for (int i = 0; i < 7; ++i) {
            d /= uuid_pair(uuid, i);
            down.push_back(d);
        }
    }
    chain.assign(down.rbegin(), down.rend());
    chain.push_back(root.empty() ? fs::path(".") : root);
    return chain;
}

// --------------------------------------------------------------- files

namespace {

// mkdir -p; returns 0 or the errno of the level that failed.
int mkdir_parents(const fs::path& dir, std::vector<fs::path>& created) {
    if (dir.empty()) return 0;
    if (::mkdir(dir.c_str(), 0777) == 0) {
        created.push_back(dir);
        return 0;
    }
    int err = errno;
    if (err == ENOENT) {
        fs::path parent = dir.parent_path();
        if (parent.empty() || parent == dir) return err;
        if (int e = mkdir_parents(parent, created); e != 0) return e;
        if (::mkdir(dir.c_str(), 0777) == 0) {
            created.push_back(dir);
            return 0;
        }
        err = errno;
    }
    struct stat st;
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
    return err;
}

}  // namespace

FsResult create_dir_all(const fs::path& dir, std::vector<fs::path>& created) {
    if (int e = mkdir_parents(dir, created); e != 0)
        return zeb::fail(VombraFilesystemError::with_os_error(VombraFilesystemError::Kind::CreateDir, dir, e));
    return {};
}

FsResult check_storage_root(const fs::path& root, unsigned owner) {
    auto refuse = [&](std::string reason) { return zeb::fail(VombraFilesystemError::unsafe_root(root, std::move(reason))); };
    if (!root.is_absolute()) return refuse("it is not an absolute path");
    struct stat st;
    if (::stat(root.c_str(), &st) != 0) return refuse("its metadata cannot be read: " + os_error_text(errno));
    if (!S_ISDIR(st.st_mode)) return refuse("it is not a directory");
    if (st.st_uid != owner)
        return refuse("it is owned by user id " + std::to_string(st.st_uid) + ", not by the server's user (" +
                      std::to_string(owner) + ")");
    if ((st.st_mode & S_IRWXO) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return refuse(std::string("others have access to it (mode ") + mode + "); allow its owner (and group) only");
    }
    return {};
}

FsResult prepare_storage_root(const fs::path& root, unsigned owner) {
    if (root.is_absolute()) {
        std::vector<fs::path> made;
        auto created = create_dir_all(root, made);
        struct stat st;
        if (!created.ok() && ::stat(root.c_str(), &st) != 0)
            return zeb::fail(VombraFilesystemError::unsafe_root(
                root, "it does not exist and cannot be made: " + os_error_text(created.error().os_error())));
    }
    return check_storage_root(root, owner);
}

namespace {

using posix::Fd;

// Value files are never reached through a symbolic link.
int open_retrying(const fs::path& file, int flags, mode_t mode = 0) noexcept {
    return posix::open_retry(file.c_str(), flags | O_NOFOLLOW, mode);
}

// Writes all of `bytes`, a chunk at a time; 0 or the errno of the failure.
int write_all(int fd, std::string_view bytes, const ChunkHook& between_chunks) {
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    std::size_t chunk_left = kIoChunk;
    while (left > 0) {
        if (chunk_left == 0) {
            if (between_chunks) between_chunks();
            chunk_left = kIoChunk;
        }
        const ssize_t n = ::write(fd, p, std::min(left, chunk_left));
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return ENOSPC;  // no progress and no error: the device is full
        p += n;
        left -= static_cast<std::size_t>(n);
        chunk_left -= static_cast<std::size_t>(n);
    }
    return 0;
}

}  // namespace

FsResult write_value_file(const fs::path& file, std::string_view bytes, const std::function<void()>& created,
                          const ChunkHook& between_chunks) {
    using K = VombraFilesystemError::Kind;
    Fd fd(open_retrying(file, O_WRONLY | O_CREAT | O_EXCL, 0666));
    if (fd.get() < 0) return zeb::fail(VombraFilesystemError::with_os_error(K::CreateFile, file, errno));
    if (created) created();
    if (int err = write_all(fd.get(), bytes, between_chunks); err != 0)
        return zeb::fail(VombraFilesystemError::with_os_error(K::WriteFile, file, err));
#ifdef __linux__
    // Start writing the pages of a large value out now so that the flush
    // before commit finds less to wait for; a failure here only loses the
    // head start. A small value gets none: writing it out at once costs its
    // block allocation and an I/O request of its own while the statement
    // runs, where the flush before commit writes the transaction's small
    // files out together (a bulk load of 20,000 values of 2 KiB took about
    // 30% less time without it).
    if (bytes.size() >= kIoChunk) (void)::sync_file_range(fd.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
    if (fd.close() != 0 && errno != EINTR)
        return zeb::fail(VombraFilesystemError::with_os_error(K::WriteFile, file, errno));
    return {};
}

zeb::Result<ValueFileReader, VombraFilesystemError> ValueFileReader::open(const fs::path& file) {
    const int fd = open_retrying(file, O_RDONLY);
    if (fd < 0)
        return zeb::fail(VombraFilesystemError::with_os_error(VombraFilesystemError::Kind::OpenFile, file, errno));
    return ValueFileReader(file, fd);
}

ValueFileReader::ValueFileReader(ValueFileReader&& o) noexcept : path_(std::move(o.path_)), fd_(o.fd_) {
    o.fd_ = -1;
}

ValueFileReader::~ValueFileReader() {
    if (fd_ >= 0) ::close(fd_);
}

void ValueFileReader::hold_in_trash() const noexcept {
    while (::flock(fd_, LOCK_SH) != 0 && errno == EINTR) {
    }
    const struct timespec times[2] = {{0, UTIME_NOW}, {0, UTIME_OMIT}};
    (void)::futimens(fd_, times);
}

zeb::Result<std::uint64_t, VombraFilesystemError> ValueFileReader::size() const {
    struct stat st;
    if (::fstat(fd_, &st) != 0)
        return zeb::fail(VombraFilesystemError::with_os_error(VombraFilesystemError::Kind::ReadFile, path_, errno));
    return static_cast<std::uint64_t>(st.st_size);
}

namespace {

// Reads up to `n` bytes into `buf` by `read_some(dst, len, got)` (one system
// call: ::read, or ::pread at the offset reached after `got` bytes), calling
// `between_chunks` after every kIoChunk bytes; stops at the end of the file,
// which read_some reports as 0.
template <class ReadSome>
zeb::Result<std::size_t, VombraFilesystemError> read_chunked(std::uint8_t* buf, std::size_t n,
                                                             const ChunkHook& between_chunks,
                                                             const fs::path& path, ReadSome&& read_some) {
    std::size_t got = 0;
    std::size_t chunk_left = kIoChunk;
    while (got < n) {
        if (chunk_left == 0) {
            if (between_chunks) between_chunks();
            chunk_left = kIoChunk;
        }
        const ssize_t r = read_some(buf + got, std::min(n - got, chunk_left), got);
        if (r < 0) {
            if (errno == EINTR) continue;
            return zeb::fail(
                VombraFilesystemError::with_os_error(VombraFilesystemError::Kind::ReadFile, path, errno));
        }
        if (r == 0) break;
        got += static_cast<std::size_t>(r);
        chunk_left -= std::min(chunk_left, static_cast<std::size_t>(r));
    }
    return got;
}

}  // namespace

zeb::Result<std::size_t, VombraFilesystemError> ValueFileReader::read_into(std::uint8_t* buf, std::size_t n,
                                                                           const ChunkHook& between_chunks) const {
    return read_chunked(buf, n, between_chunks, path_,
                        [this](std::uint8_t* dst, std::size_t len, std::size_t) { return ::read(fd_, dst, len); });
}

zeb::Result<std::size_t, VombraFilesystemError> ValueFileReader::read_at(std::uint64_t offset, std::uint8_t* buf,
                                                                         std::size_t n,
                                                                         const ChunkHook& between_chunks) const {
    return read_chunked(buf, n, between_chunks, path_, [this, offset](std::uint8_t* dst, std::size_t len,
                                                                       std::size_t got) -> ssize_t {
        const std::uint64_t at = offset + got;
        if (at > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return 0;  // past any file's end
        return ::pread(fd_, dst, len, static_cast<off_t>(at));
    });
}

zeb::Result<std::vector<std::uint8_t>, VombraFilesystemError> read_value_file(const fs::path& file,
                                                                            const ChunkHook& between_chunks) {
    auto reader = ZEB_TRY(ValueFileReader::open(file));
    const std::uint64_t size = ZEB_TRY(reader.size());
    std::vector<std::uint8_t> buf(size);
    const std::size_t got = ZEB_TRY(reader.read_into(buf.data(), buf.size(), between_chunks));
    buf.resize(got);
    return buf;
}

zeb::Result<std::uint64_t, VombraFilesystemError> value_file_length(const fs::path& file) {
    struct stat st;
    int err = ::lstat(file.c_str(), &st) != 0 ? errno : 0;
    if (err == 0 && S_ISLNK(st.st_mode)) err = ELOOP;
    if (err != 0)
        return zeb::fail(VombraFilesystemError::with_os_error(VombraFilesystemError::Kind::ReadMetadata, file, err));
    return static_cast<std::uint64_t>(st.st_size);
}

// ------------------------------------------------------------ clean-up

void CreatedFiles::directories_created(const std::vector<fs::path>& dirs) {
    dirs_.insert(dirs_.end(), dirs.begin(), dirs.end());
}

void CreatedFiles::file_created(const fs::path& file) { files_.push_back(file); }

std::size_t CreatedFiles::remove_all() noexcept {
    std::size_t removed = 0;
    for (const auto& f : files_)
        if (::unlink(f.c_str()) == 0) ++removed;
    // create_dir_all records parents before children: newest first is
    // deepest first.
    for (auto it = dirs_.rbegin(); it != dirs_.rend(); ++it) (void)::rmdir(it->c_str());
    clear();
    return removed;
}

void CreatedFiles::clear() noexcept {
    files_.clear();
    dirs_.clear();
}

FsResult sync_path(const fs::path& path, bool directory) {
    using K = VombraFilesystemError::Kind;
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (directory ? O_DIRECTORY : 0));
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return zeb::fail(VombraFilesystemError::with_os_error(K::OpenFile, path, errno));
    int rc;
    do {
        rc = ::fsync(fd);
    } while (rc != 0 && errno == EINTR);
    int err = errno;
    ::close(fd);
    if (rc != 0) return zeb::fail(VombraFilesystemError::with_os_error(K::SyncFile, path, err));
    return {};
}

// ------------------------------------------------------------- layouts

namespace {

constexpr std::string_view kMarkerCompact = "compact";
constexpr std::string_view kMarkerUpgraded = "compact upgraded";

std::string marker_text(bool upgraded) {
    return std::string(upgraded ? kMarkerUpgraded : kMarkerCompact) + "\n";
}

// Writes `text` into a new file `file` (O_EXCL) and synchronises it.
FsResult write_synced(const fs::path& file, std::string_view text) {
    using K = VombraFilesystemError::Kind;
    Fd fd(open_retrying(file, O_WRONLY | O_CREAT | O_EXCL, 0666));
    if (fd.get() < 0) return zeb::fail(VombraFilesystemError::with_os_error(K::CreateFile, file, errno));
    if (int err = write_all(fd.get(), text, {}); err != 0)
        return zeb::fail(VombraFilesystemError::with_os_error(K::WriteFile, file, err));
    int rc;
    do {
        rc = ::fsync(fd.get());
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return zeb::fail(VombraFilesystemError::with_os_error(K::SyncFile, file, errno));
    if (fd.close() != 0 && errno != EINTR)
        return zeb::fail(VombraFilesystemError::with_os_error(K::WriteFile, file, errno));
    return {};
}

fs::path parent_or_dot(const fs::path& p) {
    return p.has_parent_path() ? p.parent_path() : fs::path(".");
}

}  // namespace

zeb::Result<StoreLayout, VombraFilesystemError> read_store_layout(const fs::path& db_dir) {
    using K = VombraFilesystemError::Kind;
    const fs::path marker = db_dir / kLayoutFileName;
    Fd fd(open_retrying(marker, O_RDONLY));
    if (fd.get() < 0) {
        if (errno == ENOENT) return StoreLayout{};
        return zeb::fail(VombraFilesystemError::with_os_error(K::OpenFile, marker, errno));
    }
    char buf[64];
    std::size_t got = 0;
    while (got < sizeof buf) {
        const ssize_t r = ::read(fd.get(), buf + got, sizeof buf - got);
        if (r < 0) {
            if (errno == EINTR) continue;
            return zeb::fail(VombraFilesystemError::with_os_error(K::ReadFile, marker, errno));
        }
        if (r == 0) break;
        got += static_cast<std::size_t>(r);
    }
    std::string_view text(buf, got);
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    if (text == kMarkerCompact) return StoreLayout{Layout::Compact, false};
    if (text == kMarkerUpgraded) return StoreLayout{Layout::Compact, true};
    return zeb::fail(VombraFilesystemError::bad_layout_marker(marker, std::string(text)));
}

zeb::Result<StoreLayout, VombraFilesystemError> open_store(const fs::path& root, std::uint32_t dbid) {
    using K = VombraFilesystemError::Kind;
    const fs::path db_dir = build_dir_path_dbroot(root, dbid);
    struct stat st;
    if (::stat(db_dir.c_str(), &st) == 0) return read_store_layout(db_dir);
    if (errno != ENOENT) return zeb::fail(VombraFilesystemError::with_os_error(K::ReadMetadata, db_dir, errno));
    // A new store: a directory beside it with the marker inside, renamed
    // into place. When another process got there first, the rename fails
    // (its directory is not empty) and its marker decides.
    std::vector<fs::path> made;
    if (!root.empty()) ZEB_TRY(create_dir_all(root, made));
    const fs::path tmp = build_dir_path_dbroot(root, dbid).concat(".new." + std::to_string(::getpid()));
    std::error_code ec;
    fs::remove_all(tmp, ec);  // left by a crash of a process with this pid
    if (::mkdir(tmp.c_str(), 0777) != 0)
        return zeb::fail(VombraFilesystemError::with_os_error(K::CreateDir, tmp, errno));
    auto cleanup = [&] { fs::remove_all(tmp, ec); };
    if (auto w = write_synced(tmp / kLayoutFileName, marker_text(false)); !w.ok()) {
        cleanup();
        return zeb::fail(std::move(w).error());
    }
    if (auto d = sync_path(tmp, true); !d.ok()) {
        cleanup();
        return zeb::fail(std::move(d).error());
    }
    if (::rename(tmp.c_str(), db_dir.c_str()) != 0) {
        const int err = errno;
        cleanup();
        if (err != EEXIST && err != ENOTEMPTY)
            return zeb::fail(VombraFilesystemError::with_os_error(K::CreateDir, db_dir, err));
        return read_store_layout(db_dir);
    }
    // The new directory's entry in the root, and the root's own.
    ZEB_TRY(sync_path(parent_or_dot(db_dir), true));
    for (const auto& d : made) ZEB_TRY(sync_path(parent_or_dot(d), true));
    return StoreLayout{Layout::Compact, false};
}

zeb::Result<bool, VombraFilesystemError> upgrade_store_layout(const fs::path& root, std::uint32_t dbid) {
    using K = VombraFilesystemError::Kind;
    const fs::path db_dir = build_dir_path_dbroot(root, dbid);
    struct stat st;
    if (::stat(db_dir.c_str(), &st) != 0) {
        if (errno != ENOENT) return zeb::fail(VombraFilesystemError::with_os_error(K::ReadMetadata, db_dir, errno));
        ZEB_TRY(open_store(root, dbid));
        return false;
    }
    const StoreLayout now = ZEB_TRY(read_store_layout(db_dir));
    if (now.has_marker()) return false;
    // Written beside it and linked into place: a marker is never seen half
    // written, and an existing one is never replaced.
    const fs::path marker = db_dir / kLayoutFileName;
    const fs::path tmp = fs::path(marker).concat(".new." + std::to_string(::getpid()));
    (void)::unlink(tmp.c_str());
    ZEB_TRY(write_synced(tmp, marker_text(true)));
    const int rc = ::link(tmp.c_str(), marker.c_str());
    const int err = errno;
    (void)::unlink(tmp.c_str());
    if (rc != 0) {
        if (err == EEXIST) return false;
        return zeb::fail(VombraFilesystemError::with_os_error(K::CreateFile, marker, err));
    }
    ZEB_TRY(sync_path(db_dir, true));
    return true;
}

Layout layout_of_value(const fs::path& root, std::uint32_t dbid, const StoreLayout& store, const Uuid& uuid,
                       std::uint64_t tx_min) {
    const auto order = store.search_order();
    if (order.size() == 1) return order.front();
    struct stat st;
    for (Layout l : order) {
        if (::lstat(build_file_path(build_dir_path(root, dbid, uuid, l), uuid, tx_min, l).c_str(), &st) == 0) return l;
        if (::lstat(build_file_path(build_trash_path(root, dbid, uuid, l), uuid, tx_min, l).c_str(), &st) == 0)
            return l;
    }
    return store.writes;
}

// ---------------------------------------------------------- durability

void DurabilityTracker::add_dir(const fs::path& d) {
    fs::path p = d.empty() ? fs::path(".") : d;
    if (dir_set_.insert(p.native()).second) dirs_.push_back(std::move(p));
}

void DurabilityTracker::file_written(const fs::path& file, const std::vector<fs::path>& chain,
                                     const std::vector<fs::path>& created) {
    files_.push_back(file);
    for (const auto& d : chain) add_dir(d);
    for (const auto& c : created) add_dir(c.parent_path());
}

namespace {

struct SyncJob {
    const fs::path* path;
    bool directory;
};

// One step on one path: a flush (sync_path) or, after a flush of the whole
// file system, the check of a file's own write-back error.
using SyncStep = FsResult (*)(const fs::path&, bool directory);

// Runs `step` on every job on up to `max_threads` threads at once. Each
// flush of a file or directory ends in a flush of the device's write cache,
// which costs milliseconds; the block layer merges flushes that wait
// together, so a transaction pays about one device flush instead of one
// per directory level. The threads only open, flush or check, and close;
// every signal is blocked in them so that the server's handlers run on its
// own thread alone. Returns the failure of the earliest job that failed.
FsResult run_syncs(const std::vector<SyncJob>& jobs, unsigned max_threads, SyncStep step = &sync_path) {
    std::atomic<std::size_t> next{0};
    std::mutex m;
    std::optional<std::pair<std::size_t, VombraFilesystemError>> first_error;
    auto work = [&] {
        for (std::size_t i; (i = next.fetch_add(1)) < jobs.size();) {
            try {
                auto r = step(*jobs[i].path, jobs[i].directory);
                if (r.ok()) continue;
                std::lock_guard<std::mutex> g(m);
                if (!first_error || i < first_error->first) first_error.emplace(i, std::move(r).error());
            } catch (...) {  // out of memory while keeping the error: no exception may leave a thread
                std::lock_guard<std::mutex> g(m);
                if (!first_error)
                    first_error.emplace(i, VombraFilesystemError::with_os_error(VombraFilesystemError::Kind::SyncFile,
                                                                                fs::path(), ENOMEM));
            }
        }
    };
    const unsigned helpers = jobs.size() < 2 ? 0 : static_cast<unsigned>(std::min<std::size_t>(jobs.size(), max_threads)) - 1;
    std::vector<std::thread> threads;
    if (helpers > 0) {
        sigset_t all, old;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &old);
        try {
            for (unsigned t = 0; t < helpers; ++t) threads.emplace_back(work);
        } catch (const std::system_error&) {
            // No more threads: the calling thread does the rest.
        }
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }
    work();
    for (auto& t : threads) t.join();
    if (first_error) return zeb::fail(std::move(first_error->second));
    return {};
}

#ifdef __linux__
// A file's write-back error that no one has seen yet, without flushing
// anything: on a new descriptor, sync_file_range waiting for the file's
// pages (already written by syncfs, so it waits for nothing) reports the
// error recorded on the file since it was last reported (Linux 4.13 and
// later), as fsync would, but commits no journal and flushes no device.
FsResult check_written(const fs::path& file, bool /*directory*/) {
    using K = VombraFilesystemError::Kind;
    Fd fd(posix::open_retry(file.c_str(), O_RDONLY));
    if (fd.get() < 0) return zeb::fail(VombraFilesystemError::with_os_error(K::OpenFile, file, errno));
    int rc;
    do {
        rc = ::sync_file_range(fd.get(), 0, 0,
                               SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return zeb::fail(VombraFilesystemError::with_os_error(K::SyncFile, file, errno));
    return {};
}

// One syncfs(2) of each file system that holds a path of `paths`; returns
// their number.
//
// Why: a flush of one file or directory commits the file system's journal
// and flushes the device's write cache, a few milliseconds each; the
// threads of run_syncs merge only part of them. A transaction that wrote
// thousands of values (a bulk load) would pay thousands of such flushes.
// syncfs writes back every dirty page and inode of the file system, commits
// the journal and flushes the device once, so the transaction pays about
// one flush whatever its number of values. PostgreSQL makes the same choice
// for its own start-up sync (recovery_init_sync_method = syncfs).
//
// What it costs: syncfs also writes back whatever else is dirty on that
// file system (the server's own data files when they share it, other
// programs' files), which the per-path flushes never wait for. That is why
// it serves only above a threshold of paths, where the flushes it replaces
// cost more than that write-back usually does.
//
// Every path is looked up, and each file system is flushed through the
// first path found on it: a store whose levels lie on several file systems
// (a level mounted elsewhere) gets each of them flushed, and a path that
// vanished before the commit fails it as the per-path flush would (an open
// error). A file system seen under several device numbers (a btrfs
// subvolume, an overlay) is merely flushed more than once.
//
// Errors: syncfs reports the failure of its own write-back, and (Linux 5.8
// and later) a write-back error of the file system that the descriptor has
// not seen. That second report is shared by every process using the file
// system: another session's syncfs may have taken it first. So each file is
// then asked for its own write-back error (check_written), which only a
// flush of that file takes; a failed write of a value's pages thus fails
// the commit in both ways, naming the file. syncfs itself cannot be
// interrupted; it waits for the write-back it started, as fsync does.
zeb::Result<std::size_t, VombraFilesystemError> sync_file_systems(const std::vector<SyncJob>& jobs,
                                                                  unsigned max_threads) {
    using K = VombraFilesystemError::Kind;
    std::vector<std::pair<dev_t, const fs::path*>> devices;
    for (const auto& j : jobs) {
        struct stat st;
        if (::stat(j.path->c_str(), &st) != 0)
            return zeb::fail(VombraFilesystemError::with_os_error(K::OpenFile, *j.path, errno));
        if (std::none_of(devices.begin(), devices.end(), [&](const auto& d) { return d.first == st.st_dev; }))
            devices.emplace_back(st.st_dev, j.path);
    }
    for (const auto& [dev, path] : devices) {
        Fd fd(posix::open_retry(path->c_str(), O_RDONLY));
        if (fd.get() < 0) return zeb::fail(VombraFilesystemError::with_os_error(K::OpenFile, *path, errno));
        if (::syncfs(fd.get()) != 0) return zeb::fail(VombraFilesystemError::with_os_error(K::SyncFile, *path, errno));
    }
    std::vector<SyncJob> files;
    for (const auto& j : jobs)
        if (!j.directory) files.push_back(j);
    ZEB_TRY(run_syncs(files, max_threads, &check_written));
    return devices.size();
}
#endif

}  // namespace

zeb::Result<DurabilityTracker::Stats, VombraFilesystemError> DurabilityTracker::sync_all(unsigned max_threads,
                                                                                        std::size_t syncfs_above) {
    std::vector<fs::path> files = std::move(files_);
    std::vector<fs::path> dirs = std::move(dirs_);
    clear();
    std::vector<SyncJob> jobs;
    jobs.reserve(files.size() + dirs.size());
    for (const auto& f : files) jobs.push_back({&f, false});
    for (const auto& d : dirs) jobs.push_back({&d, true});
    if (max_threads == 0) max_threads = 1;
#ifdef __linux__
    // Up to `syncfs_above` paths (a transaction of a few values) one flush
    // each costs less than writing back the whole file system; above it, one
    // flush of each file system (see sync_file_systems).
    if (jobs.size() > syncfs_above) {
        const std::size_t n = ZEB_TRY(sync_file_systems(jobs, max_threads));
        return Stats{n, files.size(), dirs.size()};
    }
#endif
    ZEB_TRY(run_syncs(jobs, max_threads));
    return Stats{0, files.size(), dirs.size()};
}

void DurabilityTracker::clear() noexcept {
    files_.clear();
    dirs_.clear();
    dir_set_.clear();
}

}  // namespace vombra
