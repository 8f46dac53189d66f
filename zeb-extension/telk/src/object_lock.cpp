// Serialisation of the registry's writes to one temporal object (component
// telk::object_lock).
#include "zebx/bindings/pg.hpp"

extern "C" {
#include "catalog/pg_type_d.h"
#include "storage/lock.h"
#include "utils/fmgrprotos.h"
#include "miscadmin.h"
}

#include "telk/object_lock.hpp"
#include "zebx/bindings/guard.hpp"

namespace telk {
namespace {

// The registry's own key space among advisory locks. The SQL functions
// (pg_advisory_lock and the others) only ever make keys of spaces 1 (one
// bigint) and 2 (two integers): no role can take, and so hold back, the
// lock of an object through them.
constexpr ::uint16 kRegistryLockSpace = 3;

// Everything the lock needs from the server, as one guarded call.
void take_lock(::Oid table, ::Datum id, ::Oid id_type) {
    const ::Datum hash = id_type == UUIDOID ? DirectFunctionCall1(uuid_hash, id) : DirectFunctionCall1(hashint8, id);
    LOCKTAG tag;
    SET_LOCKTAG_ADVISORY(tag, MyDatabaseId, table, DatumGetUInt32(hash), kRegistryLockSpace);
    (void)LockAcquire(&tag, ExclusiveLock, false, false);
}

}  // namespace

void lock_object(Oid table_oid, Datum id, Oid id_type) {
    zeb::pg_guard([&] { take_lock(table_oid, id, id_type); });
}

}  // namespace telk
