// The lock that serialises the vacuum passes of one database: a pass from
// SQL and the worker's (or two workers of a database listed twice) would
// otherwise wait for each other's snapshots and share the control file.
// Include after "zebx/bindings/pg.hpp".
#pragma once

namespace vombra {

// Takes the database's pass lock without waiting; false when another
// process holds it. `session`: held until the process ends (the worker,
// which commits as it goes); otherwise until the caller's transaction ends.
// It shows in pg_locks as an advisory lock with objsubid 3, which the
// server's advisory lock functions never use.
bool lock_vacuum_pass(bool session);

}  // namespace vombra
