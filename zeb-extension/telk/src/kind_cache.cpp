// The backend's copy of the kinds it has used (component telk::obj).
#include "zebx/bindings/pg.hpp"

extern "C" {
#include "access/table.h"
#include "access/xact.h"
#include "catalog/namespace.h"
#include "catalog/pg_trigger.h"
#include "commands/trigger.h"
#include "miscadmin.h"
#include "nodes/makefuncs.h"
#include "parser/parse_func.h"
#include "storage/lmgr.h"
#include "utils/inval.h"
#include "utils/lsyscache.h"
#include "utils/rel.h"
#include "utils/syscache.h"
}

#include <algorithm>
#include <string>
#include <unordered_map>

#include "telk/kind_cache.hpp"
#include "zebx/bindings/entry.hpp"
#include "zebx/bindings/guard.hpp"
#include "zebx/bindings/report.hpp"

namespace telk::kind_cache {
namespace {

constexpr const char* kTriggerFunction = "telk_catalogue_changed";

// Process-wide, touched only on the backend's thread. Invalidation
// callbacks only count (they must not allocate nor free); the next use
// clears the maps. The maps are never handed out: callers get copies, so
// that an invalidation processed while a call runs (its statements take
// locks, which processes them) frees nothing that call still reads.
struct Kept {
    std::uint64_t generation = 0;       // invalidations seen
    std::uint64_t maps_generation = 0;  // the generation the maps belong to
    // Whether the catalogue carries the trigger; unknown until checked.
    std::optional<bool> watched;
    std::vector<Oid> relations;  // catalogue tables and kinds' tables kept
    std::unordered_map<std::string, ObjInfo> infos;
    std::unordered_map<std::string, std::vector<ObjAttr>> attrs;
    std::unordered_map<std::string, KindTable> tables;
};
Kept& kept() {
    static Kept k;
    return k;
}

void clear_if_stale() {
    Kept& k = kept();
    if (k.maps_generation == k.generation) return;
    k.maps_generation = k.generation;
    k.watched.reset();
    k.relations.clear();
    k.infos.clear();
    k.attrs.clear();
    k.tables.clear();
}

void forget_relation(Datum, Oid relid) {
    Kept& k = kept();
    if (relid == InvalidOid || std::find(k.relations.begin(), k.relations.end(), relid) != k.relations.end())
        ++k.generation;
}

// The registry's key of a lookup: the role, then the parts, each marked
// present or absent.
std::string key_of(std::optional<std::int64_t> kind_id, std::optional<std::string_view> table_name) {
    std::string key = std::to_string(GetUserId());
    key += kind_id ? "\x01" + std::to_string(*kind_id) : std::string("\x02");
    if (table_name) {
        key += '\x01';
        key.append(*table_name);
    } else {
        key += '\x02';
    }
    return key;
}

// Whether `rel` carries the trigger function `fn` as the kept kinds need it:
// enabled always, for every kind of change, on the whole row.
bool carries_trigger(Oid rel, Oid fn) {
    Relation r = table_open(rel, AccessShareLock);
    bool found = false;
    if (r->trigdesc != nullptr) {
        for (int i = 0; i < r->trigdesc->numtriggers && !found; ++i) {
            const Trigger& t = r->trigdesc->triggers[i];
            found = t.tgfoid == fn && t.tgenabled == TRIGGER_FIRES_ALWAYS && t.tgqual == nullptr &&
                    t.tgnattr == 0 && TRIGGER_FOR_INSERT(t.tgtype) && TRIGGER_FOR_UPDATE(t.tgtype) &&
                    TRIGGER_FOR_DELETE(t.tgtype) && TRIGGER_FOR_TRUNCATE(t.tgtype);
        }
    }
    table_close(r, AccessShareLock);
    return found;
}

// Both catalogue tables of the registry's schema `nsp` carry the trigger;
// their oids go to `obj` and `obj_item` (InvalidOid when missing).
bool catalogue_watched(Oid nsp, Oid* obj, Oid* obj_item) {
    *obj = get_relname_relid("obj", nsp);
    *obj_item = get_relname_relid("obj_item", nsp);
    char* nsp_name = get_namespace_name(nsp);
    if (nsp_name == nullptr || !OidIsValid(*obj) || !OidIsValid(*obj_item)) return false;
    List* name = list_make2(makeString(nsp_name), makeString(pstrdup(kTriggerFunction)));
    const Oid fn = LookupFuncName(name, 0, nullptr, true);
    return OidIsValid(fn) && carries_trigger(*obj, fn) && carries_trigger(*obj_item, fn);
}

// Whether what was read since generation `read_from` may be kept: no
// invalidation came in meanwhile (see the header).
bool may_keep(Generation read_from) {
    Kept& k = kept();
    if (k.generation != read_from || IsolationUsesXactSnapshot()) return false;
    clear_if_stale();
    if (!k.watched) {
        const Oid nsp = registry_namespace();
        Oid obj = InvalidOid, obj_item = InvalidOid;
        const bool w = zeb::pg_guard([&] { return catalogue_watched(nsp, &obj, &obj_item); });
        // A check that an invalidation overtook decides nothing.
        if (k.generation != read_from) return false;
        k.watched = w;
        if (OidIsValid(obj)) k.relations.push_back(obj);
        if (OidIsValid(obj_item)) k.relations.push_back(obj_item);
    }
    return *k.watched;
}

template <class Map>
std::optional<typename Map::mapped_type> find_in(Map& map, const std::string& key) {
    clear_if_stale();
    auto it = map.find(key);
    if (it == map.end()) return std::nullopt;
    return it->second;
}

}  // namespace

void refresh() {
    zeb::pg_guard([] { AcceptInvalidationMessages(); });
    clear_if_stale();
}

Generation generation() noexcept { return kept().generation; }

void forget_all() noexcept { ++kept().generation; }

std::optional<ObjInfo> find_info(std::optional<std::int64_t> kind_id, std::optional<std::string_view> table_name) {
    return find_in(kept().infos, key_of(kind_id, table_name));
}

void keep_info(Generation read_from, std::optional<std::int64_t> kind_id, std::optional<std::string_view> table_name,
               const ObjInfo& info) {
    if (may_keep(read_from)) kept().infos[key_of(kind_id, table_name)] = info;
}

std::optional<std::vector<ObjAttr>> find_attrs(std::int64_t kind_id, std::string_view table_name) {
    return find_in(kept().attrs, key_of(kind_id, table_name));
}

void keep_attrs(Generation read_from, std::int64_t kind_id, std::string_view table_name,
                const std::vector<ObjAttr>& attrs) {
    if (may_keep(read_from)) kept().attrs[key_of(kind_id, table_name)] = attrs;
}

std::optional<KindTable> find_table(std::string_view table_name) {
    return find_in(kept().tables, key_of(std::nullopt, table_name));
}

void keep_table(Generation read_from, std::string_view table_name, const KindTable& table) {
    if (!may_keep(read_from)) return;
    Kept& k = kept();
    // Watched before kept: an ALTER or DROP of the table from now on
    // forgets it.
    if (std::find(k.relations.begin(), k.relations.end(), table.oid) == k.relations.end())
        k.relations.push_back(table.oid);
    k.tables[key_of(std::nullopt, table_name)] = table;
}

void watch() {
    zeb::pg_guard([] {
        // A catalogue change rolled back (with its transaction or a
        // savepoint) is undone by the invalidations the server replays
        // locally at the abort: they reach forget_relation too.
        CacheRegisterRelcacheCallback(forget_relation, 0);
    });
}

}  // namespace telk::kind_cache

// The catalogue's trigger: a statement that changes obj or obj_item makes
// every backend forget the kinds it keeps (kind_cache.hpp). It changes
// nothing else and returns nothing.
ZEB_PG_FUNCTION(telk_catalogue_changed, "telk::obj", "telk_catalogue_changed: ") {
    FunctionCallInfo raw = fc.raw();
    if (!CALLED_AS_TRIGGER(raw))
        throw zeb::ReportedError("telk::obj", __LINE__, "telk_catalogue_changed: not called by a trigger")
            .with_sqlstate(ERRCODE_E_R_I_E_TRIGGER_PROTOCOL_VIOLATED)
            .with_hint("Attach it to the catalogue tables obj and obj_item with CREATE TRIGGER.");
    TriggerData* td = reinterpret_cast<TriggerData*>(raw->context);
    Relation rel = td->tg_relation;
    zeb::pg_guard([&] { CacheInvalidateRelcache(rel); });
    // A row-level trigger hands its row back unchanged; a statement-level
    // one returns NULL.
    if (TRIGGER_FIRED_FOR_ROW(td->tg_event))
        return PointerGetDatum(TRIGGER_FIRED_BY_UPDATE(td->tg_event) ? td->tg_newtuple : td->tg_trigtuple);
    return PointerGetDatum(nullptr);
}
