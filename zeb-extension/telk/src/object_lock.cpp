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

// Everything the lock needs from the server, as one guarded call.
void take_lock(::Oid table, ::Datum id, ::Oid id_type) {
    const ::Datum hash = id_type == UUIDOID ? DirectFunctionCall1(uuid_hash, id) : DirectFunctionCall1(hashint8, id);
    LOCKTAG tag;
    // What pg_advisory_xact_lock(int4, int4) takes.
    SET_LOCKTAG_ADVISORY(tag, MyDatabaseId, table, DatumGetUInt32(hash), 2);
    (void)LockAcquire(&tag, ExclusiveLock, false, false);
}

}  // namespace

void lock_object(Oid table_oid, Datum id, Oid id_type) {
    zeb::pg_guard([&] { take_lock(table_oid, id, id_type); });
}

}  // namespace telk
