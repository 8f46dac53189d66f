// The registry's kept plans: one prepared plan per statement text and
// parameter types, kept by the backend across calls.
#pragma once

#include <string>

#include "zeb/spi/spi.hpp"

namespace telk {

// Runs a statement through a prepared plan that the backend keeps: the
// registry runs the same few statements again and again, and parsing and
// planning them anew on every call would cost more than running them. The
// server re-plans a kept plan by itself when a table it uses changes or
// search_path differs.
//
// The cache is bounded; when it is full, the plans that no statement is
// running on are dropped. A plan stays while a statement runs on it, also
// when that statement fires a trigger that calls the registry again and
// fills the cache meanwhile.
zeb::spi::SpiResult<zeb::spi::Output> execute_cached(zeb::spi::SpiContext& spi, const std::string& sql,
                                                      const zeb::spi::Arguments& args);

// The same for a read-only query, run on the latest committed state rather
// than on the statement's snapshot: under REPEATABLE READ and SERIALIZABLE
// the transaction's snapshot does not show what another transaction
// committed after it was taken, and the registry must know that before it
// writes versions of an object (object_lock.hpp).
zeb::spi::SpiResult<zeb::spi::Output> execute_cached_latest(zeb::spi::SpiContext& spi, const std::string& sql,
                                                             const zeb::spi::Arguments& args);

// The same for a read of an object's versions along the (id, sd) index: its
// plan uses an index in the index's order whatever the table's statistics
// say (no sequential or bitmap scan, no sort), so that a probe written as
// ORDER BY sd DESC LIMIT 1 reads one entry however long the history is. On
// the latest committed state when `latest` (as execute_cached_latest).
zeb::spi::SpiResult<zeb::spi::Output> execute_probe(zeb::spi::SpiContext& spi, const std::string& sql,
                                                     const zeb::spi::Arguments& args, bool latest);

// Whether the transaction reads through one snapshot taken at its start
// (REPEATABLE READ, SERIALIZABLE).
bool uses_transaction_snapshot();

// Called once at load: after an aborted transaction no statement runs on any
// kept plan any more.
void watch_kept_plans();

}  // namespace telk
