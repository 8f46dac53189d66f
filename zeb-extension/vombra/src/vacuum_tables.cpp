// Locking the tables a vacuum pass reads (see vombra/vacuum_tables.hpp).
#include "zebx/bindings/pg.hpp"

extern "C" {
#include "access/htup_details.h"
#include "catalog/pg_attribute.h"
#include "storage/lmgr.h"
#include "storage/lockdefs.h"
#include "utils/lsyscache.h"
#include "utils/syscache.h"
}

#include <cstring>

#include "vombra/vacuum_tables.hpp"
#include "zebx/bindings/guard.hpp"

namespace vombra {

// Locks the table in AccessShareLock before reading its catalogue entries, then checks that the
// table and the column still exist. A table dropped before the lock releases it and yields
// nullopt; once the table is found, the lock stays held on every later return, including the
// nullopt ones.
std::optional<LockedColumn> lock_table_column(Oid relid, AttrNumber attnum) {
    // Taking the lock reads the catalogue's invalidations: what is looked
    // up next is the table as its last change left it.
    zeb::pg_guard([&] { LockRelationOid(relid, AccessShareLock); });
    const bool table = zeb::pg_guard([&] { return SearchSysCacheExists1(RELOID, ObjectIdGetDatum(relid)); });
    if (!table) {
        zeb::pg_guard([&] { UnlockRelationOid(relid, AccessShareLock); });
        return std::nullopt;
    }
    NameData column;
    Oid type = InvalidOid;
    // A missing or dropped column counts as absent. Its name and type are copied out before
    // ReleaseSysCache, because the tuple's memory is valid only until it is released.
    const bool present = zeb::pg_guard([&] {
        HeapTuple tup = SearchSysCache2(ATTNUM, ObjectIdGetDatum(relid), Int16GetDatum(attnum));
        if (!HeapTupleIsValid(tup)) return false;
        const Form_pg_attribute att = reinterpret_cast<Form_pg_attribute>(GETSTRUCT(tup));
        const bool live = !att->attisdropped;
        if (live) {
            column = att->attname;
            type = att->atttypid;
        }
        ReleaseSysCache(tup);
        return live;
    });
    if (!present) return std::nullopt;
    const char* relation = zeb::pg_guard([&] { return get_rel_name(relid); });
    const char* schema = zeb::pg_guard([&] { return get_namespace_name(get_rel_namespace(relid)); });
    // Either name lookup gives null when the relation or its schema vanished meanwhile, which also
    // yields nullopt.
    if (relation == nullptr || schema == nullptr) return std::nullopt;
    return LockedColumn{schema, relation, NameStr(column), type};
}

}  // namespace vombra
