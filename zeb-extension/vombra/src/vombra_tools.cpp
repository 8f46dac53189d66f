// The administrator's look at the store of the current database: what it
// and its trash hold (vombra_store_stats), and where the file of a
// referenced value is (vombra_file_state, which vombra_verify of the SQL
// script applies to every reference).
#include "zebx/bindings/pg.hpp"

extern "C" {
#include "access/htup_details.h"
#include "funcapi.h"
#include "utils/builtins.h"
#include "utils/uuid.h"
}

#include <sys/stat.h>

#include <cstring>

#include "vombra/server.hpp"
#include "vombra/vacuum.hpp"
#include "zebx/bindings/entry.hpp"
#include "zebx/bindings/guard.hpp"
#include "zebx/bindings/memory.hpp"
#include "zebx/bindings/report.hpp"

namespace {

constexpr const char* kComponent = "vombra::vombra_tools";

}  // namespace

ZEB_PG_FUNCTION(vombra_store_stats, "vombra::vombra_tools", "vombra_store_stats: ") {
    if (!vombra::params_filled()) vombra::fill_vombra_params();
    const vombra::fs::path db_dir = vombra::build_dir_path_dbroot(vombra::storage_root());
    auto stats = vombra::store_stats(db_dir, [] { zeb::check_for_interrupts(); });
    if (!stats.ok())
        throw zeb::ReportedError(kComponent, __LINE__, "vombra_store_stats: the store cannot be read: " + stats.error())
            .with_sqlstate(ERRCODE_IO_ERROR);
    const vombra::StoreStats s = *stats;
    FunctionCallInfo raw = fc.raw();
    zeb::MemoryContextScope in_caller(zeb::caller_context());
    return zeb::pg_guard([&] {
        TupleDesc desc;
        if (get_call_result_type(raw, nullptr, &desc) != TYPEFUNC_COMPOSITE)
            elog(ERROR, "vombra_store_stats must return a record");
        desc = BlessTupleDesc(desc);
        Datum values[5] = {Int64GetDatum(static_cast<int64>(s.files)), Int64GetDatum(static_cast<int64>(s.bytes)),
                           Int64GetDatum(static_cast<int64>(s.directories)),
                           Int64GetDatum(static_cast<int64>(s.trash_files)),
                           Int64GetDatum(static_cast<int64>(s.trash_bytes))};
        bool nulls[5] = {false, false, false, false, false};
        return HeapTupleGetDatum(heap_form_tuple(desc, values, nulls));
    });
}

// "stored", "in trash" or "missing": where the file of the value with this
// UUID is in the current database's store.
ZEB_PG_FUNCTION(vombra_file_state, "vombra::vombra_tools", "vombra_file_state: ") {
    if (!vombra::params_filled()) vombra::fill_vombra_params();
    auto arg = fc.get_n_arg(0);
    if (!arg.ok()) zeb::raise_error(kComponent, __LINE__, "vombra_file_state: ", arg.error(), false);
    if (!arg.value()) return fc.return_null();
    vombra::Uuid u;
    std::memcpy(u.data(), DatumGetPointer(static_cast<Datum>(*arg.value())), u.size());
    const vombra::fs::path root = vombra::storage_root();
    const std::uint32_t dbid = vombra::current_database_id();
    auto store = vombra::current_store_layout();
    if (!store.ok()) zeb::raise_error(kComponent, __LINE__, "vombra_file_state: ", store.error(), false);
    // The file lies in one of the store's layouts (a store upgraded in
    // place holds both); its trash copy in the trash of that layout.
    const auto order = store.value().search_order();
    const char* state = "missing";
    for (const vombra::Layout layout : order) {
        const std::string stem = vombra::value_file_stem(u, layout);
        auto stored = vombra::find_value_extension(vombra::build_dir_path(root, dbid, u, layout), stem);
        if (stored.ok() && *stored) return zeb::text_datum(zeb::caller_context(), "stored");
    }
    for (const vombra::Layout layout : order) {
        const std::string stem = vombra::value_file_stem(u, layout);
        auto trashed = vombra::find_value_extension(vombra::build_trash_path(root, dbid, u, layout), stem);
        if (trashed.ok() && *trashed) state = "in trash";
    }
    return zeb::text_datum(zeb::caller_context(), state);
}
