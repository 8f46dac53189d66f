// Where the registry finds its objects (component telk::obj).
#include "zebx/bindings/pg.hpp"

extern "C" {
#include "access/genam.h"
#include "access/htup_details.h"
#include "access/table.h"
#include "catalog/indexing.h"
#include "catalog/namespace.h"
#include "catalog/pg_extension.h"
#include "nodes/makefuncs.h"
#include "utils/builtins.h"
#include "utils/fmgroids.h"
#include "utils/inval.h"
#include "utils/lsyscache.h"
#include "utils/regproc.h"
#include "utils/syscache.h"
}

#include "telk/kind_cache.hpp"
#include "telk/registry_schema.hpp"
#include "zebx/bindings/guard.hpp"
#include "zebx/bindings/memory.hpp"
#include "zebx/bindings/report.hpp"
#include "zebx/pure/panic.hpp"
#include "zebx/pure/quote.hpp"

namespace telk {
namespace {

constexpr const char* kComponent = "telk::obj";
constexpr const char* kExtension = "telk";

// The kept schema: its name as stored and quoted. Process-wide, touched only
// on the backend's thread; `valid` is cleared by the invalidation callback
// (which must not allocate) and the rest is refilled on the next use.
struct KeptSchema {
    bool valid = false;
    Oid nsp = InvalidOid;
    std::string name;
    std::string quoted;
};
KeptSchema& kept() {
    static KeptSchema k;
    return k;
}

void forget_schema(Datum, int, uint32) {
    kept().valid = false;
    kind_cache::forget_all();
}

// The schema of the extension, read from pg_extension; InvalidOid when the
// extension is not installed in this database.
Oid extension_namespace() {
    Relation rel = table_open(ExtensionRelationId, AccessShareLock);
    ScanKeyData key;
    ScanKeyInit(&key, Anum_pg_extension_extname, BTEqualStrategyNumber, F_NAMEEQ, CStringGetDatum(kExtension));
    SysScanDesc scan = systable_beginscan(rel, ExtensionNameIndexId, true, nullptr, 1, &key);
    HeapTuple tuple = systable_getnext(scan);
    Oid nsp = HeapTupleIsValid(tuple) ? reinterpret_cast<Form_pg_extension>(GETSTRUCT(tuple))->extnamespace
                                      : InvalidOid;
    systable_endscan(scan);
    table_close(rel, AccessShareLock);
    return nsp;
}

// The extension's schema and its name, palloc'd in the current memory
// context (the caller's: schema() copies and frees it); NULL when the
// extension is not installed.
char* extension_schema_name(Oid* nsp) {
    *nsp = extension_namespace();
    return OidIsValid(*nsp) ? get_namespace_name(*nsp) : nullptr;
}

// A palloc'd C string copied and freed.
std::string take(char* p) {
    std::string s(p);
    pfree(p);
    return s;
}

const KeptSchema& schema() {
    KeptSchema& k = kept();
    if (k.valid) return k;
    // The looked-up names belong to the caller's context until copied.
    zeb::MemoryContextScope in_caller(zeb::caller_context());
    Oid nsp = InvalidOid;
    char* name = zeb::pg_guard([&] { return extension_schema_name(&nsp); });
    if (name == nullptr)
        throw zeb::ReportedError(kComponent, __LINE__, "tElK error: the extension telk is not installed in this database")
            .with_sqlstate(ERRCODE_UNDEFINED_OBJECT)
            .with_hint("Run CREATE EXTENSION telk in this database.");
    k.nsp = nsp;
    k.name = take(name);
    const char* src = k.name.c_str();
    const char* q = zeb::pg_guard([&] { return quote_identifier(src); });
    k.quoted = q;
    if (q != src) pfree(const_cast<char*>(q));
    k.valid = true;
    return k;
}

// The outcome of resolve_table_c.
struct Resolved {
    Oid rel;
    bool other_session_temp;
    char* qualified;  // palloc'd in the current memory context
};

// Everything the server does for resolve_kind_table, as one guarded call:
// parse the (possibly quoted and qualified) name, place a bare name in the
// registry's schema, and find the relation there. What it allocates (the
// parsed name, the names looked up) belongs to the current memory context,
// the caller's (resolve_kind_table makes it current), and goes with it.
void resolve_table_c(const char* name, const char* registry, Resolved* out) {
    RangeVar* rv = makeRangeVarFromNameList(stringToQualifiedNameList(name));
    if (rv->schemaname == nullptr) rv->schemaname = pstrdup(registry);
    Oid rel = RangeVarGetRelid(rv, NoLock, false);
    Oid nsp = get_rel_namespace(rel);
    char* nsp_name = get_namespace_name(nsp);
    char* rel_name = get_rel_name(rel);
    if (nsp_name == nullptr || rel_name == nullptr) elog(ERROR, "cache lookup failed for relation %u", rel);
    out->rel = rel;
    out->other_session_temp = isOtherTempNamespace(nsp);
    out->qualified = quote_qualified_identifier(nsp_name, rel_name);
}

}  // namespace

std::string registry_schema() { return schema().quoted; }

unsigned registry_namespace() { return schema().nsp; }

std::string in_registry(std::string_view sql) {
    static constexpr std::string_view kToken = "{registry}";
    const std::string quoted = registry_schema();
    std::string out;
    out.reserve(sql.size() + 4 * quoted.size());
    std::size_t from = 0;
    for (std::size_t at; (at = sql.find(kToken, from)) != std::string_view::npos; from = at + kToken.size()) {
        out.append(sql.substr(from, at - from));
        out.append(quoted);
    }
    out.append(sql.substr(from));
    return out;
}

KindTable resolve_kind_table(std::string_view table_name) {
    if (auto kept_table = kind_cache::find_table(table_name)) return *std::move(kept_table);
    const kind_cache::Generation read_from = kind_cache::generation();
    std::string name(table_name);
    if (name.find('\0') != std::string::npos) zeb::panic("NUL character inside query string");
    const std::string registry = schema().name;
    const char* n = name.c_str();
    const char* r = registry.c_str();
    Resolved out{};
    zeb::MemoryContextScope in_caller(zeb::caller_context());
    zeb::pg_guard([&] { resolve_table_c(n, r, &out); });
    KindTable t;
    t.oid = out.rel;
    t.qualified = take(out.qualified);
    if (out.other_session_temp)
        // The server's own code for reaching another session's temporary table.
        throw zeb::ReportedError(kComponent, __LINE__,
                                 "tElK error: the kind's table is a temporary table of another session")
            .with_sqlstate(ERRCODE_FEATURE_NOT_SUPPORTED)
            .with_detail("The kind's table is " + zeb::quote_name(name) + ".");
    kind_cache::keep_table(read_from, table_name, t);
    return t;
}

void watch_registry_schema() {
    zeb::pg_guard([] {
        CacheRegisterSyscacheCallback(PROCOID, forget_schema, 0);
        CacheRegisterSyscacheCallback(NAMESPACEOID, forget_schema, 0);
    });
}

}  // namespace telk
