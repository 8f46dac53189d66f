// Serialisation of the registry's writes to one temporal object.
//
// Every create, change and close of a temporal object holds, until its
// transaction ends, an advisory lock of the two-key space (the space of
// pg_advisory_xact_lock(int4, int4)): key 1 is the oid of the kind's table,
// key 2 the 32-bit hash of the object's id as the server's hash opclass
// computes it (hashint8 for bigint ids, uuid_hash for uuid ids). The lock
// costs the same whatever the length of the object's history; two objects
// whose ids hash alike merely wait for each other.
//
// In SQL, the lock of object 42 of the kind kept in person is
//   pg_advisory_xact_lock('person'::regclass::oid::int4, hashint8(42))
// Applications must not use two-key advisory locks whose first key is the
// oid of a registry table; any role that can connect can take advisory
// locks, so one holding such a key blocks the registry's writes to the
// objects concerned until it lets go (lock_timeout and statement_timeout
// bound the wait).
#pragma once

#include "telk/obj.hpp"

namespace telk {

// Waits for and takes the lock of object `id` (of type `id_type`, int8 or
// uuid) of the kind kept in the table `table_oid` (resolve_kind_table).
// Interrupts end the wait with the server's error.
void lock_object(Oid table_oid, Datum id, Oid id_type);

}  // namespace telk
