// Bringing value files back from a database's trash into its store: a
// reference received in binary form whose file a pass had moved, and the
// files that emptying the trash finds still named by a reference.
// Server-free.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <vector>

#include "vombra/filesystem.hpp"
#include "vombra/vombra_types.hpp"

namespace vombra {

// Where a value's file is after restore_value_file.
enum class Restored {
    InStore,    // in the store: it was there, or this call or a concurrent one moved it back
    Nowhere,    // neither in the store nor in the trash
};

// Moves the file of the value (uuid, tx_min) from the trash of database
// `dbid` back into its store, in the layout whose trash holds it. The move
// is a link and an unlink, so the file always has a name. A concurrent
// restore of the same file, or a removal from the trash, may win: the
// outcome is then where the file is afterwards. A directory of the store
// that a pass removes between its creation here and the link is made again.
zeb::Result<Restored, VombraFilesystemError> restore_value_file(const fs::path& root, std::uint32_t dbid,
                                                                const Uuid& uuid, std::uint64_t tx_min);

// A value file in a database's trash.
struct TrashedValue {
    Uuid uuid;
    std::uint64_t tx_min;
};

// The value files below `trash_dir` (a database's trash) that entered it at
// or before `cutoff` (their change time, as vombra/trash.hpp counts it).
// Entries that vanish meanwhile are skipped; a missing trash is empty.
// `tick` runs once per entry.
zeb::Result<std::vector<TrashedValue>, VombraFilesystemError> trashed_values(const fs::path& trash_dir,
                                                                            std::time_t cutoff,
                                                                            const std::function<void()>& tick);

}  // namespace vombra
