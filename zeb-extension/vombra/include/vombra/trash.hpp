// Emptying the trash: the files that the vacuum moved out of a store and
// the stores of dropped databases and extensions. Server-free.
//
// A file's time in the trash starts when it was moved there: the change
// time of its inode, which a move (link and unlink, or rename) sets; for a
// whole store moved into the root's trash, the change time of the store's
// directory there, which the rename sets. A read from the trash (the safety
// net of a value moved by mistake) sets the change time again and holds a
// shared lock on the file while it reads: such a file is never removed
// while it is being read, and its time starts again.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>

#include "vombra/filesystem.hpp"

namespace vombra {

struct TrashSweep {
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
    std::uint64_t in_use = 0;  // old enough but being read: kept
};

// Removes every regular file below `trash_dir` that entered the trash at
// or before `cutoff`, and then the directories emptied below it (never
// `trash_dir` itself). Symbolic links are neither followed nor removed.
// `per_entry_time`: each entry directly below `trash_dir` is one store
// moved there as a whole (the root's trash). Entries that vanish meanwhile
// are skipped. A missing `trash_dir` is an empty trash.
zeb::Result<TrashSweep, VombraFilesystemError> empty_trash_dir(const fs::path& trash_dir, std::time_t cutoff,
                                                               bool per_entry_time,
                                                               const std::function<void()>& tick);

}  // namespace vombra
