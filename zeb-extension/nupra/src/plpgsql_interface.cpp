// The SQL functions of libnupra and the reporting of a body's error
// (component nupra).
#include "zebx/bindings/pg.hpp"

extern "C" {
#include "catalog/pg_type.h"
#include "utils/fmgroids.h"
#include "utils/lsyscache.h"
}

#include "nupra/learn.hpp"
#include "nupra/plpgsql_interface.hpp"
#include "nupra/storage.hpp"
#include "zebx/bindings/entry.hpp"
#include "zebx/bindings/guard.hpp"
#include "zebx/bindings/memory.hpp"
#include "zebx/bindings/report.hpp"
#include "zebx/pure/panic.hpp"

namespace nupra {

// Reads a text argument as a name. A SQL NULL gives an empty optional and an argument error is
// passed on. The text is cut at its first NUL byte; when there is none, find returns npos and
// substr keeps the whole text.
zeb::ArgResult<std::string> read_name(const zeb::ZebFunctionCallInfo& fc, std::size_t index) {
    auto bytes = fc.getarg_bytes(index);
    if (!bytes.ok()) return zeb::fail(std::move(bytes).error());
    if (!bytes.value()) return std::optional<std::string>{};
    const std::string_view text = bytes.value()->bytes;
    // As the C string it stands for: up to a NUL byte, should one be there.
    return std::optional<std::string>{std::string(text.substr(0, text.find('\0')))};
}

// Finds the argument's declared type OID from the call expression, falling back to the function's
// catalog signature, and panics if neither has the argument.
unsigned int declared_argument_type(const zeb::ZebFunctionCallInfo& fc, std::size_t index) {
    FmgrInfo* flinfo = fc.raw()->flinfo;
    const int position = static_cast<int>(index);
    Oid type = zeb::pg_guard([&] { return get_fn_expr_argtype(flinfo, position); });
    if (type != InvalidOid) return type;
    // Called without an expression (DirectFunctionCall, some callers of
    // fmgr): the function's own signature says it.
    const Oid function = flinfo->fn_oid;
    type = zeb::pg_guard([&]() -> Oid {
        Oid* types = nullptr;
        int nargs = 0;
        get_func_signature(function, &types, &nargs);
        const Oid t = position < nargs ? types[position] : InvalidOid;
        // get_func_signature returns a palloc'd array, so it is freed here before the OID is
        // returned.
        pfree(types);
        return t;
    });
    if (type == InvalidOid) zeb::panic("The function has no argument " + std::to_string(index));
    return type;
}

// A json argument is passed on as its bytes. A jsonb argument is turned back into text with
// jsonb_out, and the result is allocated under the caller's memory context. That text is handed to
// PFreeOnDrop along with the same context.
zeb::ArgResult<zeb::BytesArg> read_json(const zeb::ZebFunctionCallInfo& fc, std::size_t index, unsigned int type) {
    if (type != JSONBOID) return fc.getarg_bytes(index);
    auto d = fc.get_n_arg(index);
    if (!d.ok()) return zeb::fail(std::move(d).error());
    if (!d.value()) return std::optional<zeb::BytesArg>{};
    const Datum value = static_cast<Datum>(*d.value());
    MemoryContext owner = zeb::caller_context();
    const zeb::MemoryContextScope in(owner);
    char* text = zeb::pg_guard([&] { return OidOutputFunctionCall(F_JSONB_OUT, value); });
    return std::optional<zeb::BytesArg>{zeb::BytesArg{std::string_view(text), zeb::PFreeOnDrop(text, owner)}};
}

// Raises err through zeb::raise_error, with the SQL function's name as a prefix such as
// "nupra_drop_model: ".
void ok_or_report(std::string_view sql_name, const zeb::Error& err) {
    std::string prefix(sql_name);
    prefix += ": ";
    zeb::raise_error("nupra", __LINE__, prefix, err);
}

namespace {

// Reports a failed result under the function's name; otherwise it returns the result's datum.
template <class R>
zeb::RawDatum reported(std::string_view sql_name, R&& result) {
    if (!result.ok()) ok_or_report(sql_name, result.error());
    return std::move(result).value();
}

}  // namespace
}  // namespace nupra

ZEB_PG_FUNCTION(nupra_create_model, "nupra", "nupra_create_model: ") {
    return nupra::reported("nupra_create_model", nupra::storage::create_or_replace_model_description(fc));
}

ZEB_PG_FUNCTION(nupra_drop_model, "nupra", "nupra_drop_model: ") {
    return nupra::reported("nupra_drop_model", nupra::storage::drop_model(fc));
}

ZEB_PG_FUNCTION(nupra_drop_graph, "nupra", "nupra_drop_graph: ") {
    return nupra::reported("nupra_drop_graph", nupra::storage::drop_graph(fc));
}

// Both learning entry points call learn::learn, and the flag is true only for nupra_learn_mt. On
// success they return datum 0.
ZEB_PG_FUNCTION(nupra_learn, "nupra", "nupra_learn: ") {
    auto learned = nupra::learn::learn(fc, false);
    if (!learned.ok()) nupra::ok_or_report("nupra_learn", learned.error());
    return 0;
}

ZEB_PG_FUNCTION(nupra_learn_mt, "nupra", "nupra_learn_mt: ") {
    auto learned = nupra::learn::learn(fc, true);
    if (!learned.ok()) nupra::ok_or_report("nupra_learn_mt", learned.error());
    return 0;
}

ZEB_PG_FUNCTION(nupra_learn_again, "nupra", "nupra_learn_again: ") {
    auto score = nupra::learn::learn_again(fc);
    if (!score.ok()) nupra::ok_or_report("nupra_learn_again", score.error());
    // The score from learn_again is returned as a float8 datum.
    return Float8GetDatum(score.value());
}
