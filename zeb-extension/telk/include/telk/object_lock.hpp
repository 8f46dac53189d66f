// Serialisation of the registry's writes to one temporal object.
//
// Every create, change and close of a temporal object holds, until its
// transaction ends, a lock of the object: an advisory lock in a key space of
// the registry's own, which the SQL advisory-lock functions cannot reach (so
// no role can take it and hold the registry's writes back, and no
// application's advisory lock collides with it). Its keys are the oid of the
// kind's table and the 32-bit hash of the object's id as the server's hash
// opclass computes it (hashint8 for bigint ids, uuid_hash for uuid ids).
// The lock costs the same whatever the length of the object's history; two
// objects whose ids hash alike merely wait for each other. pg_locks shows it
// as an advisory lock with objsubid 3.
#pragma once

#include "telk/obj.hpp"

namespace telk {

// Waits for and takes the lock of object `id` (of type `id_type`, int8 or
// uuid) of the kind kept in the table `table_oid` (resolve_kind_table).
// Interrupts end the wait with the server's error.
void lock_object(Oid table_oid, Datum id, Oid id_type);

}  // namespace telk
