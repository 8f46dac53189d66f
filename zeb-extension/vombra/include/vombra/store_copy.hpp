// Whole stores of the file store: the copy of one database's store into a
// new database's (CREATE DATABASE ... TEMPLATE), the list of databases a
// store was copied from, and the move of a store that no database uses any
// longer into the root's trash. Server-free.
//
// A copy shares no name with its source: every directory is made anew and
// every file gets a name of its own in it, a hard link to the source's file
// where the file system allows one (value files are never rewritten, so a
// shared inode is never changed by either side), else a copy of its bytes.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "vombra/filesystem.hpp"

namespace vombra {

// In a database directory: the databases whose binding its encrypted values
// may carry, one decimal id per line, newest first.
inline constexpr const char* kOriginFileName = "vombra.origin";
// Under the root: the stores of dropped databases and extensions.
inline constexpr const char* kRootTrashName = "TRASH";
// Under the root: copies in progress, renamed into place when complete.
inline constexpr const char* kCopyPrefix = ".vombra-copy-";

std::vector<std::uint32_t> parse_origin(std::string_view text);
std::string origin_text(const std::vector<std::uint32_t>& dbids);
// The origin list of a database directory; empty when it has none.
zeb::Result<std::vector<std::uint32_t>, VombraFilesystemError> read_origin_file(const fs::path& db_dir);
// Replaces the origin file (new file, synchronised, renamed into place).
FsResult write_origin_file(const fs::path& db_dir, const std::vector<std::uint32_t>& dbids);

struct CopyStats {
    std::uint64_t directories = 0;
    std::uint64_t linked = 0;
    std::uint64_t copied = 0;
    std::uint64_t copied_bytes = 0;
    std::uint64_t present = 0;  // already in the target: left as it is
    // Why files were copied instead of linked (the first refusal), if any.
    std::string link_refused;
};

// Copies the tree `from` into `to` (made with its parents as needed),
// without following symbolic links and whatever its depth. A file already
// present in the target is left alone, so a copy can be run again to
// complete one that was interrupted. Entries that vanish during the walk
// are skipped. Value files are linked when possible; every other file is
// copied by its bytes. `tick` runs once per entry (interrupt checks; it may
// throw). A failure leaves what was made so far and says where it stopped.
zeb::Result<CopyStats, VombraFilesystemError> copy_store_tree(const fs::path& from, const fs::path& to,
                                                              const std::function<void()>& tick);

// Makes every directory and file of the tree durable: the file system's
// own flush where there is one, else one flush per entry.
FsResult sync_tree(const fs::path& dir);

// The name under the root's trash for the store of database `dbid` moved
// there at `when`.
std::string root_trash_entry_name(std::uint32_t dbid, std::time_t when, long pid);

// Moves `db_dir` into `root`/TRASH under `entry_name` (a rename on the same
// file system) and makes both directories durable. false when `db_dir` does
// not exist.
zeb::Result<bool, VombraFilesystemError> move_store_to_root_trash(const fs::path& root, const fs::path& db_dir,
                                                                  const std::string& entry_name);

}  // namespace vombra
