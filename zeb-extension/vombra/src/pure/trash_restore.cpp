// Bringing value files back from the trash (see vombra/trash_restore.hpp).
#include "vombra/trash_restore.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "vombra/posix_io.hpp"
#include "vombra/vacuum.hpp"

namespace vombra {

namespace {

using K = VombraFilesystemError::Kind;

// Uses lstat, so a symbolic link counts as present even when its target is missing, and any lstat
// failure, not only ENOENT, counts as absent.
bool present(const fs::path& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0;
}

// Makes the new name of a moved file last: its directory is synchronised.
FsResult sync_dir(const fs::path& dir) {
    posix::Fd fd(posix::open_retry(dir.c_str(), O_RDONLY | O_DIRECTORY));
    if (fd.get() < 0) return zeb::fail(VombraFilesystemError::with_os_error(K::OpenFile, dir, errno));
    if (posix::fsync_retry(fd.get()) != 0)
        return zeb::fail(VombraFilesystemError::with_os_error(K::SyncFile, dir, errno));
    return {};
}

}  // namespace

// Returns InStore once the value file is under its store name, and Nowhere when neither the trash
// name nor the store name exists. A failed move is tried four times (attempts 0 to 3). Only a move
// made here goes on to sync the directory and prune the trash.
zeb::Result<Restored, VombraFilesystemError> restore_value_file(const fs::path& root, std::uint32_t dbid,
                                                                const Uuid& uuid, std::uint64_t tx_min) {
    const fs::path db_dir = build_dir_path_dbroot(root, dbid);
    const StoreLayout store = ZEB_TRY(read_store_layout(db_dir));
    const Layout layout = layout_of_value(root, dbid, store, uuid, tx_min);
    const fs::path trash_dir = build_trash_path(root, dbid, uuid, layout);
    const fs::path from = build_file_path(trash_dir, uuid, tx_min, layout);
    const fs::path dir = build_dir_path(root, dbid, uuid, layout);
    const fs::path to = build_file_path(dir, uuid, tx_min, layout);
    // A pass may remove the store's emptied directory between its creation
    // here and the link: a few tries.
    for (int attempt = 0;; ++attempt) {
        if (present(to)) {
            // Moved back meanwhile; a move cut short (both names) is finished.
            if (present(from)) (void)move_no_replace(from, to);
            return Restored::InStore;
        }
        // Checking the store name again catches another process that moved the file between the
        // two checks.
        if (!present(from)) return present(to) ? Restored::InStore : Restored::Nowhere;
        std::vector<fs::path> created;
        ZEB_TRY(create_dir_all(dir, created));
        auto moved = move_no_replace(from, to);
        if (moved.ok()) break;
        if (present(to)) return Restored::InStore;
        if (!present(from)) return Restored::Nowhere;
        if (attempt >= 3) return zeb::fail(std::move(moved).error());
    }
    // Runs only after this call made the link, so the new name survives a crash before the emptied
    // trash directories are removed.
    ZEB_TRY(sync_dir(dir));
    // Removes the trash directories left empty, climbing no higher than the database's trash
    // directory.
    remove_emptied_dirs(trash_dir, db_dir / kTrashDirName);
    return Restored::InStore;
}

// Collects the value files in the trash whose change time is at or before `cutoff`. The move into
// the trash links and unlinks the file, and a change in link count sets that time. Directories,
// other names and non-regular files are skipped. Walk errors come back as a walk_entry error.
zeb::Result<std::vector<TrashedValue>, VombraFilesystemError> trashed_values(const fs::path& trash_dir,
                                                                            std::time_t cutoff,
                                                                            const std::function<void()>& tick) {
    std::vector<TrashedValue> out;
    auto walked = walk_tree(trash_dir, tick, [&](const TreeEntry& e) {
        if (e.directory) return true;
        const auto txid = value_file_txid(fs::path(e.name));
        if (!txid) return true;
        struct stat st;
        if (::fstatat(e.dirfd, e.name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return true;
        if (st.st_ctim.tv_sec > cutoff) return true;
        const Uuid u = back_build_file_path(trash_dir, e.path, {});
        // A nil UUID means the path names no value, so the file is left out.
        if (u != Uuid{}) out.push_back(TrashedValue{u, *txid});
        return true;
    });
    if (!walked.ok()) return zeb::fail(VombraFilesystemError::walk_entry(std::move(walked).error()));
    return out;
}

}  // namespace vombra
