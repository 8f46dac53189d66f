// Which files of a database's trash a reference still names, found as a
// vacuum pass finds references. Include after "zebx/bindings/pg.hpp".
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "vombra/vacuum.hpp"
#include "vombra/vombra_types.hpp"

namespace vombra {

struct TrashLook {
    bool busy = false;                   // another pass of the database runs: nothing was looked at
    std::optional<std::string> blocked;  // why the references could not all be read
    std::vector<Uuid> referenced;        // the candidates that a reference names
};

// The files to look at, listed once the pass lock is held (no pass adds to
// the trash meanwhile).
using CandidateList = std::function<zeb::Result<std::vector<Uuid>, VvacuumError>()>;

// Collects the references of the database as a pass does, with the pass's
// lock and protocol: a first look, a wait for the transactions whose
// snapshots are older than it and for those that were writing then, and a
// second look; a candidate named in either look is referenced. From SQL it
// runs in the caller's transaction (which keeps the pass lock until it
// ends); the worker commits as it goes and keeps the lock of its session.
zeb::Result<TrashLook, VvacuumError> look_for_references(bool from_sql, const CandidateList& list);

}  // namespace vombra

namespace vombra {

// What emptying the trash finds before it removes files of the database's
// trash (src/trash_restore.cpp).
struct TrashCheck {
    bool busy = false;                   // another pass runs: the database's trash stays as it is
    std::optional<std::string> blocked;  // the references could not all be read: likewise
    std::uint64_t restored = 0;          // files still referenced, moved back into the store
};

// Moves back into the store every file of the current database's trash
// that entered it at or before `cutoff` and that a reference names (a value
// stored again after its file was moved: a prepared statement's literal, a
// procedure's variable kept across transactions). What stays in the trash
// at or before `cutoff` is named by no reference, as long as the pass lock
// (held on return) keeps passes from adding to it.
zeb::Result<TrashCheck, VvacuumError> restore_referenced_trash(bool from_sql, std::time_t cutoff);

// Whether the file of a value received in binary form is in the current
// database's store, once moved back from its trash if it was there.
zeb::Result<bool, VombraFilesystemError> bring_back_received(const Vombra& v);

}  // namespace vombra
