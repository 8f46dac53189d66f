// Vacuum helpers on plain POSIX calls and std::filesystem: no server memory,
// no server call, so the unit tests exercise them directly.
#include "vombra/vacuum.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <system_error>

#include "vombra/posix_io.hpp"
#include "zebx/pure/quote.hpp"

namespace vombra {

namespace {

using K = VombraFilesystemError::Kind;

VombraFilesystemError os_fail(K kind, const fs::path& p, int err) {
    return VombraFilesystemError::with_os_error(kind, p, err);
}

using posix::fsync_retry;
using posix::open_retry;

// Loops over partial writes and retries EINTR. A write of zero bytes is reported as ENOSPC, so
// every false return leaves errno set for the caller.
bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = ENOSPC;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Reads everything from `fd`; nullopt (errno set) on failure.
std::optional<std::string> read_all(int fd) {
    // Reads in 4096-byte pieces until end of file, retrying EINTR. A file that is empty or
    // vanished gives an empty string, not nullopt.
    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) return out;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

// The parse error texts of an unsigned 64-bit decimal number.
std::optional<std::string> parse_u64(std::string_view text, std::uint64_t& out) {
    // Returns nullopt on success, else the error text. One leading '+' is allowed. A lone "+", a
    // '-', or inner or leading spaces give "invalid digit". "18446744073709551616" gives "too
    // large". Checking the digits first keeps from_chars from meeting a sign.
    if (text.empty()) return "cannot parse integer from empty string";
    std::string_view digits = text.front() == '+' ? text.substr(1) : text;
    if (digits.empty()) return "invalid digit found in string";
    for (char c : digits)
        if (c < '0' || c > '9') return "invalid digit found in string";
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
    if (ec == std::errc::result_out_of_range) return "number too large to fit in target type";
    if (ec != std::errc() || p != digits.data() + digits.size()) return "invalid digit found in string";
    return std::nullopt;
}

// Used only to trim trailing whitespace: "42\n" parses, while " 42" still fails in parse_u64.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

// ---------------------------------------------------------------- workers

std::string VombraVacuumError::message() const {
    return "text " + zeb::quote_trace(text_) + " is longer than " + std::to_string(limit_) + " bytes";
}

// Every space or comma ends a piece, even an empty one. "a,,b" and "a, b" both give "a", "", "b",
// while a trailing separator adds nothing: "a," gives only "a".
std::vector<std::string> split_db_list(std::string_view list) {
    std::vector<std::string> out;
    std::string piece;
    for (char c : list) {
        if (c == ' ' || c == ',') {
            out.push_back(std::move(piece));
            piece.clear();
        } else {
            piece += c;
        }
    }
    if (!piece.empty()) out.push_back(std::move(piece));
    return out;
}

zeb::Result<WorkerTexts, VombraVacuumError> worker_texts(const std::string& dbname) {
    WorkerTexts t{kWorkerNamePrefix + dbname, dbname};
    // The name is checked before the extra text, so when both are too long the error names the
    // worker name.
    if (t.name.size() > kWorkerNameMax) return zeb::fail(VombraVacuumError(t.name, kWorkerNameMax));
    if (t.extra.size() > kWorkerExtraMax) return zeb::fail(VombraVacuumError(t.extra, kWorkerExtraMax));
    return t;
}

// ----------------------------------------------------------- control file

ControlRead read_control_file(const fs::path& file) {
    ControlRead r;
    // If the file cannot be opened for reading for any reason, the code tries to create it empty,
    // truncating if it exists, and warns. `start` is set only on the path that reads, parses and
    // syncs successfully.
    int fd = open_retry(file.c_str(), O_RDONLY);
    if (fd < 0) {
        fd = open_retry(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        if (fd < 0) {
            r.warning = "vombra vacuum error create control file, err_code: " + os_error_text(errno);
            return r;
        }
        // A file just created holds nothing to read.
        ::close(fd);
        r.warning = "vombra vacuum: last scanned transaction cant be read";
        return r;
    }
    auto text = read_all(fd);
    if (!text) {
        ::close(fd);
        r.warning = "vombra vacuum: last scanned transaction cant be read";
        return r;
    }
    // `bytes` counts the raw file, and `content` is the trimmed text: "42\n" gives bytes 3 and
    // content "42".
    r.bytes = text->size();
    while (!text->empty() && is_space(text->back())) text->pop_back();
    r.content = *text;
    std::uint64_t value = 0;
    if (auto err = parse_u64(*text, value)) {
        ::close(fd);
        r.warning = "filesystem_vacuum: last scanned transaction cannot be read, err_code: " + *err;
        return r;
    }
    const int rc = fsync_retry(fd);
    // errno is saved before close, which could overwrite it.
    const int err = errno;
    ::close(fd);
    if (rc != 0) {
        r.warning = "vombra vacuum error sync control file, err_code: " + os_error_text(err);
        return r;
    }
    r.start = value;
    return r;
}

FsResult save_next_txmin(const fs::path& file, std::uint64_t txid) {
    fs::path tmp = file;
    tmp += "." + std::to_string(::getpid()) + ".tmp";
    int fd = open_retry(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
    if (fd < 0 && errno == EEXIST) {
        // Left by a crashed pass of a process that had the same id.
        ::unlink(tmp.c_str());
        fd = open_retry(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
    }
    if (fd < 0) return zeb::fail(os_fail(K::CreateFile, file, errno));
    const std::string text = std::to_string(txid) + "\n";
    if (!write_all(fd, text)) {
        const int err = errno;
        ::close(fd);
        ::unlink(tmp.c_str());
        return zeb::fail(os_fail(K::WriteFile, file, err));
    }
    if (fsync_retry(fd) != 0) {
        const int err = errno;
        ::close(fd);
        ::unlink(tmp.c_str());
        return zeb::fail(os_fail(K::SyncFile, file, err));
    }
    ::close(fd);
    if (::rename(tmp.c_str(), file.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        return zeb::fail(os_fail(K::WriteFile, file, err));
    }
    // A bare file name has no parent, so its directory is ".".
    const fs::path dir = file.has_parent_path() ? file.parent_path() : fs::path(".");
    return sync_path(dir, true);
}

// Every failure gives nullopt: a missing file, a symbolic link (O_NOFOLLOW), a read error or text
// that does not parse.
std::optional<std::uint64_t> read_number_file(const fs::path& file) {
    const int fd = open_retry(file.c_str(), O_RDONLY | O_NOFOLLOW);
    if (fd < 0) return std::nullopt;
    auto text = read_all(fd);
    ::close(fd);
    if (!text) return std::nullopt;
    while (!text->empty() && is_space(text->back())) text->pop_back();
    std::uint64_t value = 0;
    if (parse_u64(*text, value)) return std::nullopt;
    return value;
}

// ------------------------------------------------------------ full passes

bool full_pass_due(std::optional<std::uint64_t> last, std::uint64_t now, std::uint64_t interval) {
    // An interval of 0 disables full passes.
    if (interval == 0) return false;
    // A clock set back makes the last pass look recent: run one now and
    // count from it.
    return !last || *last > now || now - *last >= interval;
}

// ------------------------------------------------------------------ walk

std::optional<std::uint64_t> value_file_txid(const fs::path& name) {
    // The extension includes its dot, so size below 2 means no extension or a bare dot. "x.123"
    // gives 123, "x.+5" gives 5, and "x.12a" gives nothing.
    const std::string ext = name.extension().native();
    if (ext.size() < 2) return std::nullopt;
    std::uint64_t v = 0;
    if (parse_u64(std::string_view(ext).substr(1), v)) return std::nullopt;
    return v;
}

bool txid_in_window(std::uint64_t txid, std::uint64_t start, std::uint64_t end) {
    constexpr std::uint64_t kMax = 0xFFFFFFFFu;
    // Any value above 32 bits is outside every window.
    if (txid > kMax || start > kMax || end > kMax) return false;
    // Transaction numbers wrap around: a precedes b when b - a, taken
    // modulo 2^32, is below 2^31 and not zero.
    auto precedes = [](std::uint64_t a, std::uint64_t b) {
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(a - b)) < 0;
    };
    // The window is [start, end) in wrapped order. Example: with end 10, txid 4294967290 gives
    // 4294967280 as a 32-bit difference, which is -16 as signed, so it precedes end and is in.
    // txid == end is out, and txid == start is in.
    if (!precedes(txid, end)) return false;
    // A start of 0 means no lower bound.
    return start == 0 || !precedes(txid, start);
}

// ----------------------------------------------------------------- moves

FsResult move_no_replace(const fs::path& from, const fs::path& to) {
    // Uses link then unlink instead of rename, so an existing `to` is never replaced. Only regular
    // files move, and lstat makes a symbolic link fail as "not a file". A link across file systems
    // fails with its OS error text.
    auto fail_with = [&](std::string text) {
        return zeb::fail(VombraFilesystemError::move_file(from, to, std::move(text)));
    };
    const std::string quoted_from = "Path \"" + utf8_lossy(from.native()) + "\"";
    struct stat st;
    if (::lstat(from.c_str(), &st) != 0) return fail_with(quoted_from + " does not exist or you don't have access!");
    if (!S_ISREG(st.st_mode)) return fail_with(quoted_from + " is not a file!");
    if (::link(from.c_str(), to.c_str()) != 0) {
        if (errno != EEXIST) return fail_with(os_error_text(errno));
        // A move cut short between its link and its unlink (a crash) left
        // both names of the same file: finishing it loses nothing.
        struct stat target;
        if (::lstat(to.c_str(), &target) != 0 || target.st_dev != st.st_dev || target.st_ino != st.st_ino)
            return fail_with("Path \"" + utf8_lossy(to.native()) + "\" exists");
    }
    if (::unlink(from.c_str()) != 0) return fail_with(os_error_text(errno));
    return {};
}

// Climbs from `dir` toward `stop`, removing each directory with no regular file or directory in
// it. Example: dir /s/t/a/b with stop /s/t tries b, then a, then halts. The comparison is lexical,
// and it stops at once for a path not under `stop`. rmdir refuses any directory still holding
// entries of other kinds, which ends the climb.
void remove_emptied_dirs(fs::path dir, const fs::path& stop) {
    const fs::path end = stop.lexically_normal();
    for (;;) {
        const fs::path here = dir.lexically_normal();
        const auto rel = here.lexically_relative(end);
        if (here == end || rel.empty() || *rel.begin() == "..") return;
        std::error_code ec;
        fs::directory_iterator entries(dir, ec);
        if (ec) return;
        for (const auto& e : entries) {
            std::error_code type_ec;
            // is_regular_file and is_directory follow symbolic links, so a link to a file or
            // directory also keeps the directory.
            if (e.is_regular_file(type_ec) || e.is_directory(type_ec)) return;
        }
        if (::rmdir(dir.c_str()) != 0) return;
        dir = dir.parent_path();
    }
}

// Finds the first listed name whose last dot directly follows `stem` and returns what comes after
// that dot. With stem "ab", "ab.17" gives "17", while "ab.x.17" and "ab" are skipped. Directories
// are skipped, but other non-directory entries match. The listing order decides which match is
// found first.
zeb::Result<std::optional<std::string>, VombraFilesystemError> find_value_extension(const fs::path& dir,
                                                                                  const std::string& stem) {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return zeb::fail(os_fail(K::ReadFile, dir, errno));
    std::optional<std::string> found;
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        const auto dot = name.rfind('.');
        if (dot == std::string::npos || dot == 0 || name.compare(0, dot, stem) != 0 || dot != stem.size()) continue;
        struct stat st;
        if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) continue;
        found = name.substr(dot + 1);
        break;
    }
    ::closedir(d);
    return found;
}

zeb::Result<std::uint64_t, VombraFilesystemError> trash_uuid(const fs::path& root, std::uint32_t dbid,
                                                             const Uuid& uuid,
                                                             const std::function<void(const std::string&)>& trace) {
    // Reads the store layout and delegates to the overload that takes it.
    const StoreLayout store = ZEB_TRY(read_store_layout(build_dir_path_dbroot(root, dbid)));
    return trash_uuid(root, dbid, store, uuid, trace);
}

zeb::Result<std::uint64_t, VombraFilesystemError> trash_uuid(const fs::path& root, std::uint32_t dbid,
                                                             const StoreLayout& store, const Uuid& uuid,
                                                             const std::function<void(const std::string&)>& trace) {
    // The file lies in one of the store's layouts, and goes to the trash of
    // that layout. A file of a real value that is in none of them is gone
    // (its transaction's rollback removed it, or it was moved meanwhile),
    // not a fault; the nil UUID (a stray file whose path names no value)
    // has no place to be gone from.
    const bool real = uuid != Uuid{};
    // Each layout in search order is tried. Absence is final only in the last one, and the result
    // counts files moved: 0 or 1.
    const auto order = store.search_order();
    for (std::size_t i = 0; i < order.size(); ++i) {
        const Layout layout = order[i];
        const bool last = i + 1 == order.size();
        const fs::path dir = build_dir_path(root, dbid, uuid, layout);
        const std::string stem = value_file_stem(uuid, layout);
        auto listed = find_value_extension(dir, stem);
        if (!listed.ok()) {
            const int err = listed.error().os_error();
            const bool absent = err == ENOENT || err == ENOTDIR;
            if (absent && !last) continue;
            if (absent && real) return std::uint64_t{0};
            return zeb::fail(std::move(listed).error());
        }
        const auto ext = *listed;
        if (!ext && !last) continue;
        if (!ext && real) return std::uint64_t{0};
        const std::string name = ext ? stem + "." + *ext : stem;
        const fs::path from = dir / name;
        const fs::path to_dir = build_trash_path(root, dbid, uuid, layout);
        const fs::path to = to_dir / name;
        if (trace) trace("from: " + zeb::quote_trace(from.native()) + "  to: " + zeb::quote_trace(to.native()));
        std::vector<fs::path> created;
        ZEB_TRY(create_dir_all(to_dir, created));
        auto moved = move_no_replace(from, to);
        if (!moved.ok()) {
            struct stat st;
            // The value vanished after it was listed: nothing moved, and the trash directories
            // just created are removed if empty.
            if (real && ::lstat(from.c_str(), &st) != 0 && errno == ENOENT) {
                remove_emptied_dirs(to_dir, build_dir_path_dbroot(root, dbid) / kTrashDirName);
                return std::uint64_t{0};
            }
            return zeb::fail(std::move(moved).error());
        }
        // Prunes the store directories the move emptied, up to the database root.
        remove_emptied_dirs(dir, build_dir_path_dbroot(root, dbid));
        return std::uint64_t{1};
    }
    return std::uint64_t{0};
}

// Returns false when the file is already in the store, and an error about the trash name when it
// is in neither place. Unlike restore_value_file, it makes one try and fails if both names exist
// as different files.
zeb::Result<bool, VombraFilesystemError> untrash_file(const fs::path& root, std::uint32_t dbid, const Uuid& uuid,
                                                      std::uint64_t tx_min) {
    const StoreLayout store = ZEB_TRY(read_store_layout(build_dir_path_dbroot(root, dbid)));
    // Back into the layout whose trash holds the file.
    const Layout layout = layout_of_value(root, dbid, store, uuid, tx_min);
    const fs::path trash_dir = build_trash_path(root, dbid, uuid, layout);
    const fs::path from = build_file_path(trash_dir, uuid, tx_min, layout);
    const fs::path dir = build_dir_path(root, dbid, uuid, layout);
    const fs::path to = build_file_path(dir, uuid, tx_min, layout);
    struct stat st;
    if (::lstat(from.c_str(), &st) != 0) {
        const int err = errno;
        if (::lstat(to.c_str(), &st) == 0) return false;
        return zeb::fail(os_fail(K::OpenFile, from, err));
    }
    std::vector<fs::path> created;
    ZEB_TRY(create_dir_all(dir, created));
    ZEB_TRY(move_no_replace(from, to));
    remove_emptied_dirs(trash_dir, build_dir_path_dbroot(root, dbid) / kTrashDirName);
    return true;
}

// ------------------------------------------------------- stored expressions

bool node_tree_has_const_of(std::string_view tree, const std::unordered_set<std::uint32_t>& types) {
    constexpr std::string_view key = ":consttype ";
    // Each match restarts the search one character later. A number counts only when a space
    // follows it: with types {25}, ":consttype 25 " matches, ":consttype 25" at the end does not,
    // and a number over 32 bits fails to parse and is skipped.
    for (std::size_t at = tree.find(key); at != std::string_view::npos; at = tree.find(key, at + 1)) {
        const char* first = tree.data() + at + key.size();
        const char* last = tree.data() + tree.size();
        std::uint32_t t = 0;
        const auto [end, ec] = std::from_chars(first, last, t);
        if (ec == std::errc() && end != last && *end == ' ' && types.count(t) != 0) return true;
    }
    return false;
}

// Breadth-first from `root` over the reversed (child, parent) edges. Returns root and every
// descendant once, so cycles end. tick runs once per reached type. Example: edges (2,1), (3,2),
// (1,3) with root 1 give 1, 2, 3.
std::vector<std::uint32_t> types_holding(std::uint32_t root,
                                         const std::vector<std::pair<std::uint32_t, std::uint32_t>>& edges,
                                         const std::function<void()>& tick) {
    std::unordered_multimap<std::uint32_t, std::uint32_t> children;
    for (const auto& [child, parent] : edges) children.emplace(parent, child);
    std::vector<std::uint32_t> reached{root};
    std::unordered_set<std::uint32_t> seen{root};
    for (std::size_t i = 0; i < reached.size(); ++i) {
        if (tick) tick();
        const auto [from, to] = children.equal_range(reached[i]);
        for (auto it = from; it != to; ++it)
            if (seen.insert(it->second).second) reached.push_back(it->second);
    }
    return reached;
}

}  // namespace vombra
