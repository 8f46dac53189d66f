// The references the vacuum pass collects: the vombra values inside a datum
// of any type, and the constants of the stored expressions of the
// catalogue. The pass (vacuum_collect.cpp) decides where the datums come
// from; this file knows what is inside them.
#include "zebx/bindings/pg.hpp"

extern "C" {
#include "access/htup_details.h"
#include "catalog/pg_type.h"
#include "miscadmin.h"
#include "nodes/nodeFuncs.h"
#include "nodes/parsenodes.h"
#include "nodes/pg_list.h"
#include "nodes/primnodes.h"
#include "storage/proc.h"
#include "storage/procarray.h"
#include "utils/array.h"
#include "utils/builtins.h"
#include "utils/lsyscache.h"
#include "utils/memutils.h"
#include "utils/multirangetypes.h"
#include "utils/rangetypes.h"
#include "utils/syscache.h"
#include "utils/typcache.h"
#include "utils/uuid.h"
}

#include <cstring>
#include <unordered_set>
#include <vector>

#include "own_context.hpp"
#include "vombra/references.hpp"
#include "zebx/bindings/entry.hpp"
#include "zebx/bindings/guard.hpp"
#include "zebx/bindings/report.hpp"

namespace vombra {

namespace {

// ------------------------------------------------------------ datum walker

// Collects the UUIDs of every vombra value inside a datum of any type: the
// type itself, a domain over it, arrays, composites, ranges and multiranges
// at any depth. Any role can nest types (a domain over an array of a
// domain over an array ...) as deep as it likes: the values still to look
// at wait on a list of their own, so the walk's depth takes no stack and
// never fails.
class ReferenceWalker {
public:
    ReferenceWalker(Oid vombra_type, std::vector<Uuid>& out) : vombra_(vombra_type), out_(out) {}

    void walk(Datum d, Oid type) {
        todo_.push_back(Item{d, type});
        while (!todo_.empty()) {
            zeb::check_for_interrupts();
            const Item item = todo_.back();
            todo_.pop_back();
            step(item.value, item.type);
        }
    }

private:
    struct Item {
        Datum value;
        Oid type;
    };

    // Looks at one value: a vombra value's reference is taken, a container's
    // parts go on the list.
    void step(Datum d, Oid type) {
        const Oid base = zeb::pg_guard([&] { return getBaseType(type); });
        if (base == vombra_) {
            Uuid u;
            std::memcpy(u.data(), static_cast<const char*>(DatumGetPointer(d)) + offsetof(Vombra, uuid), u.size());
            out_.push_back(u);
            return;
        }
        const Oid elem = zeb::pg_guard([&] { return get_element_type(base); });
        if (elem != InvalidOid) return push_array(d, elem);
        const char kind = zeb::pg_guard([&] { return get_typtype(base); });
        // An anonymous row (a whole row of a transition table) carries its
        // row type in its header, as a named one does.
        if (kind == TYPTYPE_COMPOSITE || base == RECORDOID) return push_composite(d);
        if (kind == TYPTYPE_RANGE) return push_range(d, base);
        if (kind == TYPTYPE_MULTIRANGE) push_multirange(d, base);
    }

    // A range's bounds are values of its subtype (a composite holding a
    // vombra value, for instance).
    void push_range(Datum d, Oid type) {
        RangeBound lower, upper;
        bool empty = true;
        Oid sub = InvalidOid;
        zeb::pg_guard([&] {
            TypeCacheEntry* tc = lookup_type_cache(type, TYPECACHE_RANGE_INFO);
            range_deserialize(tc, DatumGetRangeTypeP(d), &lower, &upper, &empty);
            sub = tc->rngelemtype->type_id;
        });
        if (empty) return;
        if (!lower.infinite) todo_.push_back(Item{lower.val, sub});
        if (!upper.infinite) todo_.push_back(Item{upper.val, sub});
    }

    void push_multirange(Datum d, Oid type) {
        int32 n = 0;
        RangeType** ranges = nullptr;
        Oid range_type = InvalidOid;
        zeb::pg_guard([&] {
            TypeCacheEntry* tc = lookup_type_cache(type, TYPECACHE_MULTIRANGE_INFO);
            range_type = tc->rngtype->type_id;
            multirange_deserialize(tc->rngtype, DatumGetMultirangeTypeP(d), &n, &ranges);
        });
        for (int32 i = 0; i < n; ++i) todo_.push_back(Item{RangeTypePGetDatum(ranges[i]), range_type});
    }

    void push_array(Datum d, Oid elem) {
        int16 len;
        bool byval;
        char align;
        zeb::pg_guard([&] { get_typlenbyvalalign(elem, &len, &byval, &align); });
        Datum* values = nullptr;
        bool* nulls = nullptr;
        int n = 0;
        zeb::pg_guard([&] {
            ArrayType* a = DatumGetArrayTypeP(d);
            deconstruct_array(a, elem, len, byval, align, &values, &nulls, &n);
        });
        for (int i = 0; i < n; ++i)
            if (!nulls[i]) todo_.push_back(Item{values[i], elem});
    }

    // Every field is looked at whatever the others hold: a row with a NULL
    // field still names the values of its other fields. The fields' values
    // lie in the row itself, which outlives the walk; their types are taken
    // before the row type's descriptor is released.
    void push_composite(Datum d) {
        HeapTupleHeader th = zeb::pg_guard([&] { return DatumGetHeapTupleHeader(d); });
        TupleDesc td = zeb::pg_guard(
            [&] { return lookup_rowtype_tupdesc(HeapTupleHeaderGetTypeId(th), HeapTupleHeaderGetTypMod(th)); });
        struct Release {
            TupleDesc td;
            ~Release() {
                try {
                    zeb::pg_guard([&] { ReleaseTupleDesc(td); });
                } catch (...) {
                    // Left to the resource owner, which releases it at the
                    // transaction's end.
                }
            }
        } release{td};
        const int natts = td->natts;
        Datum* values = static_cast<Datum*>(zeb::pg_guard([&] { return palloc(natts * sizeof(Datum)); }));
        bool* nulls = static_cast<bool*>(zeb::pg_guard([&] { return palloc(natts * sizeof(bool)); }));
        zeb::pg_guard([&] {
            HeapTupleData tuple;
            tuple.t_len = HeapTupleHeaderGetDatumLength(th);
            ItemPointerSetInvalid(&tuple.t_self);
            tuple.t_tableOid = InvalidOid;
            tuple.t_data = th;
            heap_deform_tuple(&tuple, td, values, nulls);
        });
        for (int i = 0; i < natts; ++i) {
            const Form_pg_attribute att = TupleDescAttr(td, i);
            if (!att->attisdropped && !nulls[i]) todo_.push_back(Item{values[i], att->atttypid});
        }
    }

    Oid vombra_;
    std::vector<Uuid>& out_;
    std::vector<Item> todo_;
};

// Makes a context current for a scope.
class ContextSwitch {
public:
    explicit ContextSwitch(MemoryContext ctx) : old_(MemoryContextSwitchTo(ctx)) {}
    ~ContextSwitch() { MemoryContextSwitchTo(old_); }
    ContextSwitch(const ContextSwitch&) = delete;
    ContextSwitch& operator=(const ContextSwitch&) = delete;

private:
    MemoryContext old_;
};

}  // namespace

void collect_value_references(Datum d, Oid type, Oid vombra_type, std::vector<Uuid>& out) {
    ReferenceWalker(vombra_type, out).walk(d, type);
}

// ------------------------------------------------------- stored constants

// Every catalogue column that keeps a node tree in which a constant can be
// stored, and so a vombra value whose file nothing else names:
//   pg_attrdef.adbin            column defaults and generated columns
//   pg_type.typdefaultbin       domain defaults
//   pg_constraint.conbin        check constraints of tables and domains
//   pg_rewrite.ev_action/ev_qual  views, materialised views' queries, rules
//   pg_index.indexprs/indpred   index expressions and partial-index predicates
//   pg_trigger.tgqual           trigger WHEN conditions
//   pg_policy.polqual/polwithcheck  row security policies
//   pg_proc.proargdefaults      argument defaults
//   pg_proc.prosqlbody          SQL-standard function bodies (BEGIN ATOMIC, RETURN)
//   pg_partitioned_table.partexprs  partition key expressions
//   pg_class.relpartbound       partition bounds
//   pg_statistic_ext.stxexprs   expressions of extended statistics
//   pg_publication_rel.prqual   publication row filters
// Not read, because what they keep is no stored reference:
//   pg_proc.prosrc, pg_aggregate.agginitval, pg_type.typdefault (without
//   typdefaultbin): source texts, parsed again by every use, which makes a
//   new value each time;
//   pg_attribute.attmissingval: the value that rows older than an added
//   column show; those rows are read through their table's column, and new
//   rows take the column default (pg_attrdef);
//   pg_statistic.stavalues*, pg_statistic_ext_data: copies that ANALYZE
//   makes of column values, replaced by the next ANALYZE;
//   option lists, settings, comments and labels (pg_foreign_*,
//   pg_db_role_setting, pg_description, ...): texts only.
// Temporary objects of every session are in these catalogues as well, so
// their defaults and constraints are read like any other.
const char* stored_expressions_query() {
    return "select adbin::pg_catalog.text from pg_catalog.pg_attrdef"
           " union all select typdefaultbin::pg_catalog.text from pg_catalog.pg_type where typdefaultbin is not null"
           " union all select conbin::pg_catalog.text from pg_catalog.pg_constraint where conbin is not null"
           " union all select ev_action::pg_catalog.text from pg_catalog.pg_rewrite"
           " union all select ev_qual::pg_catalog.text from pg_catalog.pg_rewrite"
           " union all select indexprs::pg_catalog.text from pg_catalog.pg_index where indexprs is not null"
           " union all select indpred::pg_catalog.text from pg_catalog.pg_index where indpred is not null"
           " union all select tgqual::pg_catalog.text from pg_catalog.pg_trigger where tgqual is not null"
           " union all select polqual::pg_catalog.text from pg_catalog.pg_policy where polqual is not null"
           " union all select polwithcheck::pg_catalog.text from pg_catalog.pg_policy where polwithcheck is not null"
           " union all select proargdefaults::pg_catalog.text from pg_catalog.pg_proc"
           "  where proargdefaults is not null"
           " union all select prosqlbody::pg_catalog.text from pg_catalog.pg_proc where prosqlbody is not null"
           " union all select partexprs::pg_catalog.text from pg_catalog.pg_partitioned_table"
           "  where partexprs is not null"
           " union all select relpartbound::pg_catalog.text from pg_catalog.pg_class where relpartbound is not null"
           " union all select stxexprs::pg_catalog.text from pg_catalog.pg_statistic_ext where stxexprs is not null"
           " union all select prqual::pg_catalog.text from pg_catalog.pg_publication_rel where prqual is not null";
}

}  // namespace vombra

namespace {

struct ConstScan {
    const std::vector<Oid>* holders;
    List* found;  // Const nodes, in the caller's context
};

#if PG_VERSION_NUM >= 160000
#define VOMBRA_WALKER(fn) (fn)
#else
#define VOMBRA_WALKER(fn) reinterpret_cast<bool (*)()>(reinterpret_cast<void (*)()>(fn))
#endif

// Runs inside the server's tree walker: no C++ object with a destructor
// lives here and nothing throws. Partition bounds are nodes the server's
// expression walker does not know: their values are walked here.
extern "C" bool vombra_const_walker(Node* node, void* arg) {
    if (node == nullptr) return false;
    check_stack_depth();
    auto* scan = static_cast<ConstScan*>(arg);
    if (IsA(node, Const)) {
        const Const* c = reinterpret_cast<const Const*>(node);
        if (!c->constisnull)
            for (Oid t : *scan->holders)
                if (t == c->consttype) {
                    scan->found = lappend(scan->found, node);
                    break;
                }
        return false;
    }
    if (IsA(node, PartitionBoundSpec)) {
        const PartitionBoundSpec* b = reinterpret_cast<const PartitionBoundSpec*>(node);
        return vombra_const_walker(reinterpret_cast<Node*>(b->listdatums), arg) ||
               vombra_const_walker(reinterpret_cast<Node*>(b->lowerdatums), arg) ||
               vombra_const_walker(reinterpret_cast<Node*>(b->upperdatums), arg);
    }
    if (IsA(node, PartitionRangeDatum))
        return vombra_const_walker(reinterpret_cast<PartitionRangeDatum*>(node)->value, arg);
    if (IsA(node, Query))
        return query_tree_walker(reinterpret_cast<Query*>(node), VOMBRA_WALKER(vombra_const_walker), arg, 0);
    return expression_tree_walker(node, VOMBRA_WALKER(vombra_const_walker), arg);
}

}  // namespace

namespace vombra {

void collect_constants(const char* tree, const std::vector<Oid>& holders, std::vector<Uuid>& out) {
    OwnContext tmp("vombra vacuum stored expression", CurrentMemoryContext);
    ConstScan scan{&holders, NIL};
    ContextSwitch in_tmp(tmp.get());
    zeb::pg_guard([&] {
        Node* node = static_cast<Node*>(stringToNode(tree));
        (void)vombra_const_walker(node, &scan);
    });
    const Oid vombra_type = holders.empty() ? InvalidOid : holders.front();
    ListCell* lc;
    foreach (lc, scan.found) {
        const Const* c = static_cast<const Const*>(lfirst(lc));
        collect_value_references(c->constvalue, c->consttype, vombra_type, out);
    }
}

bool type_holds_values(Oid type, Oid vombra_type) {
    std::vector<Oid> todo{type};
    std::unordered_set<Oid> seen;
    while (!todo.empty()) {
        zeb::check_for_interrupts();
        const Oid t = todo.back();
        todo.pop_back();
        if (t == InvalidOid || !seen.insert(t).second) continue;
        if (t == vombra_type) return true;
        const char kind = zeb::pg_guard([&] { return get_typtype(t); });
        if (kind == TYPTYPE_DOMAIN) {
            todo.push_back(zeb::pg_guard([&] { return getBaseType(t); }));
        } else if (kind == TYPTYPE_RANGE) {
            todo.push_back(zeb::pg_guard([&] { return get_range_subtype(t); }));
        } else if (kind == TYPTYPE_MULTIRANGE) {
            todo.push_back(zeb::pg_guard([&] { return get_multirange_range(t); }));
        } else if (kind == TYPTYPE_COMPOSITE) {
            const TupleDesc td = zeb::pg_guard([&] { return lookup_rowtype_tupdesc(t, -1); });
            for (int i = 0; i < td->natts; ++i)
                if (!TupleDescAttr(td, i)->attisdropped) todo.push_back(TupleDescAttr(td, i)->atttypid);
            zeb::pg_guard([&] { ReleaseTupleDesc(td); });
        } else {
            todo.push_back(zeb::pg_guard([&] { return get_element_type(t); }));
        }
    }
    return false;
}

bool temp_session_alive(int pid, Oid temp_schema) {
    return zeb::pg_guard([&] {
        const PGPROC* proc = BackendPidGetProc(pid);
        return proc != nullptr && proc->tempNamespaceId == temp_schema;
    });
}

ArrayType* uuid_array(const std::vector<Uuid>& ids) {
    const int n = static_cast<int>(ids.size());
    return zeb::pg_guard([&] {
        Datum* elems = static_cast<Datum*>(palloc(sizeof(Datum) * (n > 0 ? n : 1)));
        for (int i = 0; i < n; ++i) elems[i] = PointerGetDatum(ids[i].data());
        return construct_array(elems, n, UUIDOID, UUID_LEN, false, TYPALIGN_CHAR);
    });
}

}  // namespace vombra

// The UUIDs of every vombra value inside a value of any type. Not for
// PUBLIC (the 1.1 script revokes it): the pass walks values in C and does
// not call it.
ZEB_PG_FUNCTION(vombra_referenced_uuids, "vombra::vombra_vacuum", "vombra_referenced_uuids: ") {
    auto arg = fc.get_n_arg(0);
    if (!arg.ok()) zeb::raise_error("vombra::vombra_vacuum", __LINE__, "vombra_referenced_uuids: ", arg.error(), false);
    if (!arg.value()) return fc.return_null();
    FunctionCallInfo raw = fc.raw();
    const Oid type = zeb::pg_guard([&] { return get_fn_expr_argtype(raw->flinfo, 0); });
    const Oid nsp = zeb::pg_guard([&] { return get_func_namespace(raw->flinfo->fn_oid); });
    const Oid vombra_type = zeb::pg_guard([&] {
        return GetSysCacheOid2(TYPENAMENSP, Anum_pg_type_oid, CStringGetDatum("vombra"), ObjectIdGetDatum(nsp));
    });
    std::vector<vombra::Uuid> ids;
    vombra::collect_value_references(static_cast<Datum>(*arg.value()), type, vombra_type, ids);
    // The result, in the function's own (the caller's) memory context.
    return PointerGetDatum(vombra::uuid_array(ids));
}

// Whether a value of the type can hold vombra values: the event trigger
// that watches temporary tables asks it for each column.
ZEB_PG_FUNCTION(vombra_type_holds_values, "vombra::vombra_vacuum", "vombra_type_holds_values: ") {
    auto arg = fc.get_n_arg(0);
    if (!arg.ok())
        zeb::raise_error("vombra::vombra_vacuum", __LINE__, "vombra_type_holds_values: ", arg.error(), false);
    if (!arg.value()) return fc.return_null();
    const Oid type = DatumGetObjectId(static_cast<Datum>(*arg.value()));
    FunctionCallInfo raw = fc.raw();
    const Oid nsp = zeb::pg_guard([&] { return get_func_namespace(raw->flinfo->fn_oid); });
    const Oid vombra_type = zeb::pg_guard([&] {
        return GetSysCacheOid2(TYPENAMENSP, Anum_pg_type_oid, CStringGetDatum("vombra"), ObjectIdGetDatum(nsp));
    });
    return BoolGetDatum(vombra::type_holds_values(type, vombra_type));
}
