// The file store: where a value's bytes live, how they are written, read
// and measured, and how a file path maps back to its value's UUID.
// Server-free: the storage root and the database id are passed in.
//
// A database directory {root}/{dbid} holds its values in one of two
// layouts, chosen by the marker file vombra.layout in it. For a UUID whose
// 32 lower-case hexadecimal digits are h, and whose 16 bytes form the pairs
// d1..d8 (four digits each):
//   compact (a marker saying so; every database directory created by this
//   version): two levels, 256 directories named by the first two digits and
//   16 under each named by the third, the file named by the whole UUID:
//     {root}/{dbid}/h[0..2]/h[2]/h.{tx_min}                value file
//     {root}/{dbid}/TRASH/h[0..2]/h[2]/h.{tx_min}          its trash place
//   nested (no marker: a store made by an earlier version):
//     {root}/{dbid}/d1/d2/d3/d4/d5/d6/d7/d8.{tx_min}      value file
//     {root}/{dbid}/TRASH/d1/.../d7/d8.{tx_min}            its trash place
//   {root}/{dbid}/vombra.control                           vacuum window
//   {root}/{dbid}/vombra.layout                            layout marker
// A nested store upgraded in place gets the marker "compact upgraded": its
// new values go into the compact layout, its old ones stay where they are,
// and every lookup tries the compact place first, then the nested one.
// The nested layout costs seven directories per value (an inode each);
// the compact one at most 4,096 + 256 per database.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "vombra/vombra_types.hpp"
#include "zebx/pure/error.hpp"
#include "zebx/pure/result.hpp"

namespace vombra {

namespace fs = std::filesystem;

inline constexpr const char* kTrashDirName = "TRASH";
inline constexpr const char* kControlFileName = "vombra.control";
inline constexpr const char* kLayoutFileName = "vombra.layout";

enum class Layout { Nested, Compact };

// What the layout marker of a database directory says: where new values
// go, and whether values of the nested layout may lie in it too.
struct StoreLayout {
    Layout writes = Layout::Nested;
    bool has_nested = true;
    bool has_marker() const noexcept { return writes == Layout::Compact; }
    // The layouts a value may be stored in, the one of new values first.
    std::vector<Layout> search_order() const;
    // "nested", "compact" or "compact, upgraded from nested".
    std::string describe() const;
};

// The text of an OS error as the platform gives it: "{description} (os error N)".
std::string os_error_text(int err);

class VombraFilesystemError final : public zeb::Error {
public:
    enum class Kind {
        CreateDir,
        CreateFile,
        OpenFile,
        ReadFile,
        WriteFile,
        MoveFile,
        ReadMetadata,
        SyncFile,
        WalkEntry,
        IncorrectLength,
        UnsafeRoot,
        BadLayoutMarker,
    };
    // The variants holding a path and an OS error number.
    static VombraFilesystemError with_os_error(Kind kind, fs::path path, int err);
    static VombraFilesystemError move_file(fs::path from, fs::path to, std::string copy_error);
    static VombraFilesystemError walk_entry(std::string walk_error);
    static VombraFilesystemError incorrect_length(fs::path path, std::uint64_t expected, std::uint64_t real);
    // The storage root may not hold values; `reason` says why.
    static VombraFilesystemError unsafe_root(fs::path root, std::string reason);
    // The layout marker holds something this version does not know.
    static VombraFilesystemError bad_layout_marker(fs::path marker, std::string content);

    Kind kind() const noexcept { return kind_; }
    const fs::path& path() const noexcept { return path_; }
    int os_error() const noexcept { return errno_; }
    std::string message() const override;
    // The server's codes for file access (by the OS error: a missing file
    // 58P01, no permission 42501, a full disk 53100, ...); a file of the
    // wrong length 22000 data corrupted; an unsafe root 55000.
    int sqlstate() const noexcept override;
    std::string hint() const override;
    std::string detail() const override;

private:
    explicit VombraFilesystemError(Kind k) : kind_(k) {}
    Kind kind_;
    fs::path path_, to_;
    int errno_ = 0;
    std::string text_;
    std::uint64_t expected_ = 0, real_ = 0;
};

using FsResult = zeb::Result<void, VombraFilesystemError>;

// Path building: text work only, no file-system access. Without a layout
// argument: the nested layout.
fs::path build_dir_path_dbroot(const fs::path& root, std::uint32_t dbid);
fs::path build_dir_path(const fs::path& root, std::uint32_t dbid, const Uuid& uuid);
fs::path build_trash_path(const fs::path& root, std::uint32_t dbid, const Uuid& uuid);
fs::path build_file_path(const fs::path& dir, const Uuid& uuid, std::uint64_t number);
fs::path build_dir_path(const fs::path& root, std::uint32_t dbid, const Uuid& uuid, Layout layout);
fs::path build_trash_path(const fs::path& root, std::uint32_t dbid, const Uuid& uuid, Layout layout);
fs::path build_file_path(const fs::path& dir, const Uuid& uuid, std::uint64_t number, Layout layout);
// The stem of a value's file name (before the dot) in `layout`.
std::string value_file_stem(const Uuid& uuid, Layout layout);
// The inverse of either layout: the UUID of a value file found under `root`
// (the database directory), or the nil UUID when the path gives none. A
// path of the compact shape (two directory levels and a file named by the
// 32 digits, all agreeing) gives its UUID; any other path is read as the
// nested layout: the digits of its directory and file names. A path that
// does not contain the root text is an internal fault. `trace` (may be
// empty) receives the text of each step.
Uuid back_build_file_path(const fs::path& root, const fs::path& file,
                          const std::function<void(const std::string&)>& trace);
// The four-digit directory/file names d1..d8 of a UUID.
std::string uuid_pair(const Uuid& uuid, int index);

// The value directory, its ancestors up to the database directory, and the
// root: every directory whose entries a value file depends on.
std::vector<fs::path> value_dir_chain(const fs::path& root, std::uint32_t dbid, const Uuid& uuid,
                                      Layout layout = Layout::Nested);

// ------------------------------------------------------------- layouts

// Reads the layout marker of the database directory `db_dir`: no marker
// (or no directory) is the nested layout. A marker that cannot be read, or
// that holds anything but a known layout, is an error: guessing could put
// values where no reader looks for them.
zeb::Result<StoreLayout, VombraFilesystemError> read_store_layout(const fs::path& db_dir);
// The layout of the database directory {root}/{dbid}; a directory that does
// not exist yet is created with the compact marker already inside (it is
// made under a temporary name and renamed into place, so that no process
// ever sees it without its marker), durably.
zeb::Result<StoreLayout, VombraFilesystemError> open_store(const fs::path& root, std::uint32_t dbid);
// Upgrades the nested store {root}/{dbid} in place: a marker saying that
// new values go into the compact layout while the old ones stay where they
// are. Returns false when the directory has a marker already (or was just
// created with one); nothing is moved.
zeb::Result<bool, VombraFilesystemError> upgrade_store_layout(const fs::path& root, std::uint32_t dbid);
// Which layout of `store` holds (or would hold) the value: the first of its
// search order whose value file, or trash file, exists; the layout of new
// values when none does. Looks at the file system only for a store that
// holds both layouts.
Layout layout_of_value(const fs::path& root, std::uint32_t dbid, const StoreLayout& store, const Uuid& uuid,
                       std::uint64_t tx_min);

// Creates `dir` with every missing parent (permission bits 0777 masked by
// the umask); an existing directory is fine. Appends each directory that
// this call created to `created`.
FsResult create_dir_all(const fs::path& dir, std::vector<fs::path>& created);

// An explicitly set storage root must be an absolute path to a directory
// owned by `owner` (the server's user) with no access for others: a
// directory that another user controls could redirect or read the values.
// Symbolic links up to the root are followed: they are the administrator's.
FsResult check_storage_root(const fs::path& root, unsigned owner);

// Makes a missing absolute root (with its missing parents, under the umask)
// and then checks it as above; a root that is missing and cannot be made is
// refused with the reason (a parent the server's user may not write, say).
FsResult prepare_storage_root(const fs::path& root, unsigned owner);

// Long reads and writes go in chunks of this size and call a hook between
// them: the server's interrupt check, which may throw. Every operation
// releases what it holds when the hook throws.
inline constexpr std::size_t kIoChunk = std::size_t{1} << 20;
using ChunkHook = std::function<void()>;

// Creates the value file `file` (0666 masked by the umask) and writes
// `bytes`, retrying short and interrupted writes. The file must not exist
// yet and is never reached through a symbolic link (O_EXCL | O_NOFOLLOW).
// `created` runs once the file exists, before anything is written, so that
// the caller can account for a file that a failed write leaves behind.
// Starts the write-back of the file's pages without waiting for it.
FsResult write_value_file(const fs::path& file, std::string_view bytes, const std::function<void()>& created = {},
                          const ChunkHook& between_chunks = {});

// A value file opened for reading, never through a symbolic link.
class ValueFileReader {
public:
    static zeb::Result<ValueFileReader, VombraFilesystemError> open(const fs::path& file);
    ValueFileReader(ValueFileReader&& o) noexcept;
    ValueFileReader& operator=(ValueFileReader&&) = delete;
    ~ValueFileReader();
    // Size from the open descriptor.
    zeb::Result<std::uint64_t, VombraFilesystemError> size() const;
    // Reads until `n` bytes or the end of the file; returns the count read.
    zeb::Result<std::size_t, VombraFilesystemError> read_into(std::uint8_t* buf, std::size_t n,
                                                              const ChunkHook& between_chunks = {}) const;
    // For a file read from the trash: a shared lock that keeps the trash's
    // emptying from removing it while it is open, and a new change time,
    // which starts its time in the trash again (see vombra/trash.hpp).
    void hold_in_trash() const noexcept;
    // Reads up to `n` bytes starting at byte `offset` of the file, without
    // moving the file position (pread); stops early at the end of the file.
    zeb::Result<std::size_t, VombraFilesystemError> read_at(std::uint64_t offset, std::uint8_t* buf, std::size_t n,
                                                            const ChunkHook& between_chunks = {}) const;

private:
    ValueFileReader(fs::path p, int fd) : path_(std::move(p)), fd_(fd) {}
    fs::path path_;
    int fd_;
};

// The whole file in a new buffer.
zeb::Result<std::vector<std::uint8_t>, VombraFilesystemError> read_value_file(const fs::path& file,
                                                                            const ChunkHook& between_chunks = {});
// Size of the file; a symbolic link in its place is an error (ELOOP), as
// for reading.
zeb::Result<std::uint64_t, VombraFilesystemError> value_file_length(const fs::path& file);

// The files and directories that one transaction created, so that they can
// be removed when it aborts: nothing committed can refer to them.
class CreatedFiles {
public:
    void directories_created(const std::vector<fs::path>& dirs);
    void file_created(const fs::path& file);
    bool empty() const noexcept { return files_.empty() && dirs_.empty(); }
    // Removes the files, then the directories, newest first, as far as they
    // are empty (another transaction may have put a file into one of them
    // meanwhile). Forgets everything; returns the number of files removed.
    std::size_t remove_all() noexcept;
    void clear() noexcept;

private:
    std::vector<fs::path> files_;
    std::vector<fs::path> dirs_;
};

// Flushes a file's (or directory's) data and metadata to disk.
FsResult sync_path(const fs::path& path, bool directory);

// The files written by one transaction and the directories whose entries
// they need; all of them are made durable before the transaction commits.
class DurabilityTracker {
public:
    struct Stats {
        std::size_t file_systems = 0;  // synchronised whole (syncfs), else 0
        std::size_t files = 0;
        std::size_t directories = 0;
    };
    // `chain`: value_dir_chain of the file; `created`: the directories that
    // create_dir_all made for it (their parents get synchronised too).
    void file_written(const fs::path& file, const std::vector<fs::path>& chain,
                      const std::vector<fs::path>& created);
    bool empty() const noexcept { return files_.empty(); }
    std::size_t pending_files() const noexcept { return files_.size(); }
    std::size_t pending_directories() const noexcept { return dirs_.size(); }
    // Makes every file and directory durable: up to `syncfs_above` paths
    // one flush each, on up to `max_threads` threads; above it, one flush
    // of each file system that holds them. Forgets them all, whether it
    // succeeds or not.
    zeb::Result<Stats, VombraFilesystemError> sync_all(unsigned max_threads = kSyncThreads,
                                                       std::size_t syncfs_above = kSyncfsAbove);
    static constexpr unsigned kSyncThreads = 16;
    static constexpr std::size_t kSyncfsAbove = 64;
    void clear() noexcept;

private:
    void add_dir(const fs::path& d);
    std::vector<fs::path> files_;
    std::vector<fs::path> dirs_;
    std::unordered_set<std::string> dir_set_;
};

}  // namespace vombra
