// The server-free parts of the vacuum: the worker list of the settings, the
// control file that holds the next window start, the walk of a database
// directory for value files in a window, and the moves between the store
// and its trash. The pass that ties them to the catalogue lives in
// src/vacuum_pass.cpp and the src/vacuum_*.cpp files of its steps.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "vombra/filesystem.hpp"
#include "vombra/vombra_types.hpp"
#include "zebx/pure/error.hpp"
#include "zebx/pure/result.hpp"

namespace vombra {

// ---------------------------------------------------------------- workers

inline constexpr const char* kWorkerNamePrefix = "vombra vacuum - ";
inline constexpr const char* kWorkerType = "vombra vacuum";
inline constexpr std::size_t kWorkerNameMax = 95;   // bgw_name holds 96 bytes with its NUL
inline constexpr std::size_t kWorkerExtraMax = 127;  // bgw_extra holds 128

// Error of the worker registration record.
class VombraVacuumError final : public zeb::Error {
public:
    VombraVacuumError(std::string text, std::size_t limit) : text_(std::move(text)), limit_(limit) {}
    std::string message() const override;
    int sqlstate() const noexcept override { return zeb::sqlstate::kInvalidParameterValue; }

private:
    std::string text_;
    std::size_t limit_;
};

// The pieces of the database list: split at every space and comma; empty
// pieces between neighbouring separators count, an empty last piece does not.
std::vector<std::string> split_db_list(std::string_view list);

struct WorkerTexts {
    std::string name;   // bgw_name
    std::string extra;  // bgw_extra: the database name
};
zeb::Result<WorkerTexts, VombraVacuumError> worker_texts(const std::string& dbname);

// ----------------------------------------------------------- control file

// What reading the control file found: the window start, and the warning
// to report when it could not be used (the start is then 0).
struct ControlRead {
    std::uint64_t start = 0;
    std::optional<std::string> warning;
    std::optional<std::string> content;  // the stripped text, when read
    std::size_t bytes = 0;
};
// Opens the file (creating it empty when it cannot be opened), reads and
// parses it, and synchronises it.
ControlRead read_control_file(const fs::path& file);

// Replaces the control file by one holding "{txid}\n": a new file beside it
// is written and synchronised, renamed over the old one, and the directory
// synchronised, so that a crash leaves either the old or the new content.
FsResult save_next_txmin(const fs::path& file, std::uint64_t txid);

// Reads a file written by save_next_txmin without creating or changing
// anything: its number, or nullopt when it is missing or malformed.
std::optional<std::uint64_t> read_number_file(const fs::path& file);

// ------------------------------------------------------------ full passes

// Beside the control file: the time (seconds since the epoch) at which the
// last full pass of the database began, written when it succeeded.
inline constexpr const char* kFullPassFileName = "vombra.fullpass";

// Whether a worker's pass should be a full one: every `interval` seconds
// (0: never), counted from the start of the last full pass (`last`; none
// yet: now).
bool full_pass_due(std::optional<std::uint64_t> last, std::uint64_t now, std::uint64_t interval);

// ------------------------------------------------------------------ walk

// The value-file test of the walk: the transaction number of a file name
// whose extension is an unsigned decimal number other than of "control".
std::optional<std::uint64_t> value_file_txid(const fs::path& name);

struct WalkCallbacks {
    // Called once per entry before anything else (interrupt checks).
    std::function<void()> tick;
    // Trace of each entry (may be empty).
    std::function<void(const std::string&)> trace;
    // A file in the window, with its transaction number.
    std::function<void(const fs::path&, std::uint64_t)> file;
};

// Whether a value file of transaction `txid` lies in the window
// [start, end) of transaction numbers, which wrap around after 2^32: a
// newer transaction that wrapped to a small number is never below `end`.
// `start` 0 (no window saved yet) means everything before `end`.
bool txid_in_window(std::uint64_t txid, std::uint64_t start, std::uint64_t end);

// One entry of a walk: its path, the directory that holds it (an open
// descriptor, for fstatat) and its name there.
struct TreeEntry {
    const fs::path& path;
    int dirfd;
    const char* name;
    bool directory;  // a directory itself, not a symbolic link to one
};

// Walks `top` depth-first at any depth, following a symbolic link only as
// `top` itself. `tick` runs once per entry; `visit` sees every entry and
// returns false to leave a directory's contents out. An entry that
// vanishes while the walk runs (another process removed it) is skipped, a
// missing `top` is an empty tree; any other failure ends the walk with the
// text of the error.
zeb::Result<void, std::string> walk_tree(const fs::path& top, const std::function<void()>& tick,
                                         const std::function<bool(const TreeEntry&)>& visit);

// Walks `db_dir` as walk_tree does, skipping every entry whose name starts
// with "TRASH" and everything below it, and passes every value file whose
// transaction number lies in [start, end). Returns the walk error's text on
// failure.
zeb::Result<void, std::string> walk_window(const fs::path& db_dir, std::uint64_t start, std::uint64_t end,
                                           const WalkCallbacks& cb);

// What the store of one database holds: its value files (files whose
// extension is a transaction number) with their bytes and the directories
// around them, and the same files in its trash.
struct StoreStats {
    std::uint64_t files = 0, bytes = 0, directories = 0;
    std::uint64_t trash_files = 0, trash_bytes = 0;
};
zeb::Result<StoreStats, std::string> store_stats(const fs::path& db_dir, const std::function<void()>& tick);

// ----------------------------------------------------------------- moves

// Moves the file `from` to `to`, which must not exist yet, by a link and an
// unlink (no copy; an interruption leaves both names, never none, and a
// later move of the same file finds `to` already linked to it and only
// removes `from`). The error texts are those of the store's MoveFile.
FsResult move_no_replace(const fs::path& from, const fs::path& to);

// Removes `dir` when it holds no file and no directory, then its parent,
// and so on, never `stop` or anything above it.
void remove_emptied_dirs(fs::path dir, const fs::path& stop);

// The first non-directory entry of `dir` whose stem is `stem` and which has
// an extension; its extension (without the dot).
zeb::Result<std::optional<std::string>, VombraFilesystemError> find_value_extension(const fs::path& dir,
                                                                                  const std::string& stem);

// Moves the value file of `uuid` from the store of database `dbid` to its
// trash place, in the layout that holds it; 1 on success, 0 when the file
// is gone already (its transaction's rollback removed it, or it was moved
// meanwhile). `trace` receives the "from/to" line. Without `store`, the
// store's marker is read first.
zeb::Result<std::uint64_t, VombraFilesystemError> trash_uuid(const fs::path& root, std::uint32_t dbid,
                                                             const Uuid& uuid,
                                                             const std::function<void(const std::string&)>& trace);
zeb::Result<std::uint64_t, VombraFilesystemError> trash_uuid(const fs::path& root, std::uint32_t dbid,
                                                             const StoreLayout& store, const Uuid& uuid,
                                                             const std::function<void(const std::string&)>& trace);

// Moves a value's file back from the trash to the store; false when the
// trash holds no such file (and the store does).
zeb::Result<bool, VombraFilesystemError> untrash_file(const fs::path& root, std::uint32_t dbid, const Uuid& uuid,
                                                      std::uint64_t tx_min);

// ------------------------------------------------------------- pass errors

// A pass's failure: an SPI call that failed without a server error (an
// internal fault, 38000), or the store's tree that cannot be read (58030,
// or the code of the store's own error).
class VvacuumError final : public zeb::Error {
public:
    static VvacuumError spi(std::string context, std::string error) {
        return VvacuumError("[spi error] " + std::move(context) + ": " + std::move(error),
                            zeb::make_sqlstate("38000"));
    }
    // `code`: the cause's own SQLSTATE, when it has one.
    static VvacuumError walk(std::string context, std::string error, int code = zeb::make_sqlstate("58030")) {
        return VvacuumError("[walk error] " + std::move(context) + ": " + std::move(error), code);
    }
    std::string message() const override { return text_; }
    int sqlstate() const noexcept override { return code_; }

private:
    VvacuumError(std::string t, int code) : text_(std::move(t)), code_(code) {}
    std::string text_;
    int code_;
};

// ------------------------------------------------------- stored expressions

// Whether the text form of a stored expression holds a constant of one of
// `types` (":consttype N " of a CONST node): only those are parsed. The
// work grows with the text, not with the text times the number of types.
bool node_tree_has_const_of(std::string_view tree, const std::unordered_set<std::uint32_t>& types);

// The types reachable from `root` through `edges` (child, parent): `root`
// and every child of a type already reached, each once. `tick` runs once
// per type reached.
std::vector<std::uint32_t> types_holding(std::uint32_t root,
                                         const std::vector<std::pair<std::uint32_t, std::uint32_t>>& edges,
                                         const std::function<void()>& tick);

}  // namespace vombra
