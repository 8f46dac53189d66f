// The pass lock of vombra/vacuum_lock.hpp: a lock of the server's lock
// manager, so that it ends with its holder however the holder ends.
#include "zebx/bindings/pg.hpp"

extern "C" {
#include "miscadmin.h"
#include "storage/lock.h"
}

#include "vombra/vacuum_lock.hpp"
#include "zebx/bindings/guard.hpp"

namespace vombra {

namespace {
// "vomb", "ra.v": the key of every database's pass lock; the kind 3 keeps
// it apart from the keys of pg_advisory_lock (kinds 1 and 2).
constexpr uint32 kKeyHigh = 0x766F6D62;
constexpr uint32 kKeyLow = 0x72612E76;
constexpr uint16 kKind = 3;
}  // namespace

bool lock_vacuum_pass(bool session) {
    return zeb::pg_guard([&] {
        LOCKTAG tag;
        SET_LOCKTAG_ADVISORY(tag, MyDatabaseId, kKeyHigh, kKeyLow, kKind);
        return LockAcquire(&tag, ExclusiveLock, session, true) != LOCKACQUIRE_NOT_AVAIL;
    });
}

}  // namespace vombra
