// Object metadata and argument binding (component telk::obj).
#include "zebx/bindings/pg.hpp"

extern "C" {
#include "executor/spi.h"
#include "miscadmin.h"
#include "utils/lsyscache.h"
#include "utils/timestamp.h"
#include "utils/uuid.h"
}

#include <climits>
#include <cstdio>
#include <cstring>
#include <unordered_map>

#include "telk/kind_cache.hpp"
#include "telk/obj.hpp"
#include "telk/registry_schema.hpp"
#include "zebx/bindings/guard.hpp"
#include "zebx/bindings/memory.hpp"
#include "zebx/bindings/report.hpp"
#include "zebx/pure/panic.hpp"
#include "zebx/pure/quote.hpp"
#include "zebx/pure/utf8.hpp"

namespace telk {
namespace {

// The component name that every report, panic and trace raised by this file is filed under.
constexpr const char* kComponent = "telk::obj";

// The kind id and the table name are bound as parameters; the catalogue is
// read in the registry's schema, and the kind's table is bound as its
// relation (resolved by resolve_kind_table), never found through
// search_path. Relations and types are written schema-qualified: pg_temp
// comes first in the search path for those. Operators and functions are
// pg_catalog's, written so: an "=" or a lower() in a schema that comes
// earlier in the caller's search_path (or that matches the argument types
// better than pg_catalog's) would otherwise run with the caller's rights.
// A simple CASE compares with "=" found by name, hence the searched form.
constexpr const char* kObjSql =
    "select id, tab, is_temporal from {registry}.obj\n"
    "where id OPERATOR(pg_catalog.=) coalesce($1,id) and tab OPERATOR(pg_catalog.=) coalesce($2,tab)";

// Ranks id, sd and ed first (-3, -2, -1, matched case-insensitively) and every other item by
// obj_item.ord. The same expression feeds row_number() and the final ORDER BY, so attr_num follows
// the row order. Example: items name (ord 1), ID (ord 5) and sd (ord 2) come out as ID, sd, name,
// numbered 1, 2, 3.
#define TELK_ATTR_ORDER                                                                                    \
    "case when pg_catalog.lower(o.name) OPERATOR(pg_catalog.=) 'id' then -3 "                             \
    "when pg_catalog.lower(o.name) OPERATOR(pg_catalog.=) 'sd' then -2 "                                  \
    "when pg_catalog.lower(o.name) OPERATOR(pg_catalog.=) 'ed' then -1 else o.ord end"
// Returns one row per obj_item entry of kind $1 whose name equals a live column (attnum > 0, not
// dropped) of relation $2. Items without such a column fall away at the inner join. The columns
// are: number, name, formatted type, type oid, 'not null' or '' cast to cstring, and default
// expression or NULL. fill_obj_attrs reads columns 2, 5 and 4.
constexpr const char* kAttrsSql =
    "select pg_catalog.row_number() over (order by " TELK_ATTR_ORDER ") as attr_num , a.attname AS attr_name , "
    "pg_catalog.format_type(a.atttypid,a.atttypmod) AS attr_type , a.atttypid AS attr_type_oid , "
    "(CASE WHEN a.attnotnull THEN 'not null' ELSE '' END)::pg_catalog.cstring attr_notnull , "
    "pg_catalog.pg_get_expr(d.adbin,d.adrelid) attr_default FROM {registry}.obj_item o "
    "JOIN pg_catalog.pg_attribute a ON a.attname OPERATOR(pg_catalog.=) o.\"name\" "
    "AND a.attnum OPERATOR(pg_catalog.>) 0 AND NOT a.attisdropped "
    "JOIN pg_catalog.pg_class c ON c.oid OPERATOR(pg_catalog.=) a.attrelid "
    "LEFT JOIN pg_catalog.pg_attrdef d ON d.adrelid OPERATOR(pg_catalog.=) a.attrelid "
    "AND d.adnum OPERATOR(pg_catalog.=) a.attnum AND a.atthasdef "
    "WHERE o.up OPERATOR(pg_catalog.=) $1 AND c.oid OPERATOR(pg_catalog.=) $2 order by " TELK_ATTR_ORDER;
#undef TELK_ATTR_ORDER

// Every SPI failure while reading the catalogue ends here with the same text and the SPI code. It
// never returns.
[[noreturn]] void obj_info_error(const zeb::spi::Error& e) {
    zeb::raise_message(kComponent, __LINE__,
                       "tElK error while get obj info, err_code: " + std::to_string(e.code()));
}

// A text column read as a binary value that holds a C string.
std::string c_string_column(const zeb::spi::Tuple& t, std::size_t column, const char* label) {
    // Columns are numbered from 1. The Datum is taken as a pointer to NUL-terminated characters,
    // which suits the name column (attname) and the cstring-cast column that kAttrsSql returns.
    auto v = t.binvalue(column);
    // A failed read of a tuple is treated as a broken invariant, not as a user error.
    if (!v.ok()) zeb::panic("cannot return error");
    if (!v.value()) zeb::panic(std::string("NULL '") + label + "'");
    const char* p = reinterpret_cast<const char*>(*v.value());
    // An absent value and a null pointer both panic with the same labelled text.
    if (p == nullptr) zeb::panic(std::string("NULL '") + label + "'");
    std::string s(p);
    // Checked here so that callers can treat the names as UTF-8 text.
    if (auto err = zeb::check_utf8(s)) zeb::panic(std::string("non-UTF8 '") + label + "': " + err->message());
    return s;
}

// Writes two lowercase hex digits per byte, high nibble first, so n bytes give 2n characters.
// Example: byte 0x3f gives "3f".
std::string hex_digits(const unsigned char* p, std::size_t n) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string s;
    s.reserve(n * 2);
    for (std::size_t i = 0; i < n; ++i) {
        s += kHex[p[i] >> 4];
        s += kHex[p[i] & 0xf];
    }
    return s;
}

// Groups the 32 hex digits of the UUID_LEN bytes as 8-4-4-4-12, joined by hyphens, which gives 36
// characters.
std::string uuid_text(const unsigned char* p) {
    std::string h = hex_digits(p, UUID_LEN);
    return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" +
           h.substr(20, 12);
}

// A palloc'd C string from the server, copied and freed.
std::string take_palloc_string(char* p) {
    // Takes ownership: the text is copied before the pfree, so the caller holds only the
    // std::string. The pointer must be non-null and palloc'd.
    std::string s(p);
    pfree(p);
    return s;
}

// A text value (a statement parameter) in the caller's context.
Datum text_value(std::string_view s) {
    // The Datum points at a varlena and is bound as a kTextOid parameter. A failure to build it is
    // a panic, not a report.
    auto v = zeb::varlena4b_from_slice_pallocated_raw(zeb::caller_context(), s);
    if (!v.ok()) zeb::panic("cannot build a text value: " + v.error().message());
    return PointerGetDatum(v.value());
}

// The kinds that share the kind id or the table name of a lookup that did
// not find exactly one, for the report's DETAIL: "id tab" lines, at most
// ten.
std::vector<std::pair<std::int64_t, std::string>> kinds_like(zeb::spi::SpiContext& spi, std::optional<Datum> id,
                                                             std::optional<Datum> name) {
    // With the or, a row that matches either part is listed. A NULL parameter makes its comparison
    // NULL, so that side matches nothing. The rows come in id order, ten at most.
    const std::string sql = in_registry(
        "select id, tab from {registry}.obj where id OPERATOR(pg_catalog.=) $1 or tab OPERATOR(pg_catalog.=) $2 "
        "order by id limit 10");
    std::vector<std::pair<std::int64_t, std::string>> kinds;
    auto out = execute_cached(spi, sql, zeb::spi::Arguments{{id, kInt8Oid}, {name, kTextOid}});
    if (!out.ok()) obj_info_error(out.error());
    // A result that is not a dataset gives an empty list, so the DETAIL then names no kind.
    if (!out->is_dataset()) return kinds;
    auto ds = out->into_dataset();
    for (std::uint64_t r = 0; r < ds.rows(); ++r) {
        auto t = ds.tuple(r);
        auto i = t.binvalue(1);
        auto tab = t.value(2);
        if (!i.ok() || !tab.ok()) zeb::panic("cannot return error");
        // A NULL id is listed as 0, and a NULL table name as the empty string.
        kinds.emplace_back(i.value() ? DatumGetInt64(*i.value()) : 0,
                           tab.value() ? std::string(tab.value()->view()) : std::string());
    }
    return kinds;
}

// A lookup that found no kind, or more than one: the text the registry has
// always given, with what was asked and what the catalogue holds.
[[noreturn]] void kind_not_found(zeb::spi::SpiContext& spi, std::optional<std::int64_t> kind_id,
                                 std::optional<std::string_view> table_name, std::uint64_t rows) {
    const std::string message =
        "tElK error: Incorrect obj definition. May be only one. SQL return: " + std::to_string(rows);
    const std::string id_text = kind_id ? std::to_string(*kind_id) : std::string();
    const std::string name_text = table_name ? zeb::quote_name(*table_name) : std::string();
    // Runs a second statement on the same SPI context before throwing, to gather the neighbours of
    // the failed lookup.
    const auto kinds = kinds_like(spi, kind_id ? std::optional<Datum>(Int64GetDatum(*kind_id)) : std::nullopt,
                                  table_name ? std::optional<Datum>(text_value(*table_name)) : std::nullopt);
    const std::pair<std::int64_t, std::string>* by_id = nullptr;
    const std::pair<std::int64_t, std::string>* by_name = nullptr;
    // Keeps the first match in id order for the id and for the name, each on its own.
    for (const auto& k : kinds) {
        if (kind_id && k.first == *kind_id && by_id == nullptr) by_id = &k;
        if (table_name && k.second == *table_name && by_name == nullptr) by_name = &k;
    }
    // Several rows means the arguments did not single out one kind. Example: table "t" registered
    // under kinds 3 and 7, looked up without an id, gives 2 rows and a cardinality violation.
    if (rows > 1)
        throw zeb::ReportedError(kComponent, __LINE__, message)
            .with_sqlstate(ERRCODE_CARDINALITY_VIOLATION)
            .with_detail(std::to_string(rows) + " kinds in obj have the table " + name_text + ".")
            .with_hint("Pass the kind id as well.");
    std::string detail;
    // Branches traced: lookup (5, "t") where kind 5 owns "u" gives "Kind 5 has the table u, not
    // t". Where no kind 5 exists but "t" belongs to kind 9, the second branch names kind 9.
    if (kind_id && table_name && by_id != nullptr)
        detail = "Kind " + id_text + " has the table " + zeb::quote_name(by_id->second) + ", not " + name_text + ".";
    else if (kind_id && table_name && by_name != nullptr)
        detail = "No kind has the id " + id_text + "; the table " + name_text + " is that of kind " +
                 std::to_string(by_name->first) + ".";
    else if (kind_id && table_name)
        detail = "No kind has the id " + id_text + " or the table " + name_text + ".";
    else if (kind_id)
        detail = "No kind has the id " + id_text + ".";
    else
        detail = "No kind has the table " + name_text + ".";
    // Both parts were given and at least one of them exists on its own, so the pair is
    // inconsistent rather than unknown. The hint changes to match.
    const bool mismatch = kind_id && table_name && (by_id != nullptr || by_name != nullptr);
    throw zeb::ReportedError(kComponent, __LINE__, message)
        .with_sqlstate(ERRCODE_UNDEFINED_OBJECT)
        .with_detail(detail)
        .with_hint(mismatch ? "Pass the kind id and its own table name, or only one of them."
                            : "Register the kind in obj and its attributes in obj_item (the kinds are in the "
                              "schema of the telk extension).");
}

}  // namespace

// ---------------------------------------------------------------- tracing

bool tracing(int level) {
    // Inside a SECURITY DEFINER function (or any other change of the current
    // role for the duration of a call) the registry reads with rights that
    // the client may not have, and its traces show what it read (bindings,
    // stored versions): it makes none there.
    if (InLocalUserIdChange()) return false;
    // True when a message at this level would reach the server log or the client.
    return message_level_is_interesting(level);
}

// Returns early when the level is not traced. Callers that build costly texts also test tracing()
// before formatting, so the text is never built for nothing.
void trace(int level, const char* component, std::uint32_t line, const std::string& text) {
    if (!tracing(level)) return;
    zeb::report(level, component, line, text);
}

// ---------------------------------------------------------------- names

bool equal_ignore_ascii_case(std::string_view a, std::string_view b) {
    // Folds only A to Z. Every other byte, including each byte of a multibyte UTF-8 character,
    // must match exactly. Example: "Sd" equals "sD"; "É" does not equal "é".
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// Uses the same ASCII-only folding as equal_ignore_ascii_case, so the two agree on what counts as
// equal.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// A query handed on as a C string would be cut at its first NUL, so such a query panics instead.
void check_no_nul(const std::string& sql) {
    if (sql.find('\0') != std::string::npos) zeb::panic("NUL character inside query string");
}

// Copies into a std::string to get a NUL-terminated buffer. Example: abc comes back as is, while
// Abc comes back as "Abc" in double quotes.
std::string quote_ident(std::string_view name) {
    std::string n(name);
    if (n.find('\0') != std::string::npos) zeb::panic("NUL character inside query string");
    const char* src = n.c_str();
    const char* q = zeb::pg_guard([&] { return quote_identifier(src); });
    std::string out(q);
    // quote_identifier returns its input pointer when no quoting is needed and a palloc'd copy
    // otherwise. Only the copy is freed.
    if (q != src) pfree(const_cast<char*>(q));
    return out;
}

// quote_literal_cstr always returns a new palloc'd string, which take_palloc_string copies and
// frees. Example: O'Brien becomes 'O''Brien'.
std::string quote_literal(std::string_view text) {
    std::string t(text);
    if (t.find('\0') != std::string::npos) zeb::panic("NUL character inside query string");
    const char* src = t.c_str();
    char* q = zeb::pg_guard([&] { return quote_literal_cstr(src); });
    return take_palloc_string(q);
}

// ---------------------------------------------------------------- catalogue

ObjInfo refine_obj_id(zeb::spi::SpiContext& spi, std::optional<std::int64_t> kind_id,
                      std::optional<std::string_view> table_name) {
    // Neither given: the statement would pick whichever kind is registered
    // when there is only one, a write into a table the caller never named.
    if (!kind_id && !table_name)
        throw zeb::ReportedError(kComponent, __LINE__, "tElK error: the kind of the object is not given")
            .with_sqlstate(ERRCODE_NULL_VALUE_NOT_ALLOWED)
            .with_detail("Both the kind id and the table name are NULL.")
            .with_hint("Pass the kind's id (obj.id), its table name (obj.tab), or both.");
    // Pending invalidations are processed first, so a catalogue change that another backend has
    // committed clears the kept kinds before they are consulted.
    kind_cache::refresh();
    if (auto kept_info = kind_cache::find_info(kind_id, table_name)) return *std::move(kept_info);
    // Taken before the statement runs: keep_info stores the answer only if no invalidation was
    // counted since this point.
    const kind_cache::Generation read_from = kind_cache::generation();

    const std::string sql = in_registry(kObjSql);
    std::optional<Datum> name_datum;
    // The text parameter is built only when a name was given. Otherwise $2 stays NULL and
    // coalesce($2,tab) matches every table.
    if (table_name) name_datum = text_value(*table_name);
    zeb::spi::Arguments args{{kind_id ? std::optional<Datum>(Int64GetDatum(*kind_id)) : std::nullopt, kInt8Oid},
                             {name_datum, kTextOid}};
    // Tested first so that the statement text and the bindings are formatted only when DEBUG3
    // lines are wanted.
    if (tracing(zeb::kDebug3))
        trace(zeb::kDebug3, kComponent, __LINE__, "tElK obj_sql: " + sql + ", bindings: " + fmt_bindings(args));

    auto out = execute_cached(spi, sql, args);
    if (!out.ok()) obj_info_error(out.error());
    const std::uint64_t rows = out->processed();
    // Zero rows, several rows or a result that is not a dataset all go to kind_not_found, which
    // never returns.
    if (rows != 1 || !out->is_dataset()) kind_not_found(spi, kind_id, table_name, rows);
    auto ds = out->into_dataset();
    auto row = ds.tuple(0);

    ObjInfo info;
    // Columns follow kObjSql's select list: 1 id, 2 tab, 3 is_temporal. A NULL id reads as 0 and a
    // NULL is_temporal as false.
    auto id = row.binvalue(1);
    if (!id.ok()) zeb::panic("cannot return error");
    info.id = id.value() ? static_cast<std::int64_t>(DatumGetInt64(*id.value())) : 0;
    auto temporal = row.binvalue(3);
    if (!temporal.ok()) zeb::panic("cannot return error");
    info.is_temporal = temporal.value() ? DatumGetBool(*temporal.value()) : false;
    auto tab = row.value(2);
    if (!tab.ok()) zeb::panic("tElK error: can not get table name");
    if (!tab.value()) zeb::panic("tElK error: table name is NULL");
    info.table_name = std::string(tab.value()->view());
    if (zeb::check_utf8(info.table_name)) zeb::panic("tElK error: non-UTF8 table name");
    // Kept under the request as given, so the lookups (5, none) and (5, "t") are separate entries
    // even when they name the same kind.
    kind_cache::keep_info(read_from, kind_id, table_name, info);
    return info;
}

std::vector<ObjAttr> fill_obj_attrs(zeb::spi::SpiContext& spi, std::int64_t kind_id, std::string_view table_name) {
    // Only invalidations already counted clear the kept attributes here, as this function calls no
    // refresh itself.
    if (auto kept_attrs = kind_cache::find_attrs(kind_id, table_name)) return *std::move(kept_attrs);
    const kind_cache::Generation read_from = kind_cache::generation();
    const std::string sql = in_registry(kAttrsSql);
    const KindTable table = resolve_kind_table(table_name);
    // The kind's table goes in as its oid (kOidOid), so $2 compares with pg_class.oid and no name
    // resolution happens in the statement.
    zeb::spi::Arguments args{{Int64GetDatum(kind_id), kInt8Oid}, {ObjectIdGetDatum(table.oid), kOidOid}};
    if (tracing(zeb::kDebug3))
        trace(zeb::kDebug3, kComponent, __LINE__, "tElK fill_obj_attrs sql: " + sql + ", bindings: " + fmt_bindings(args));

    auto out = execute_cached(spi, sql, args);
    if (!out.ok()) obj_info_error(out.error());
    std::vector<ObjAttr> attrs;
    // A result that is not a dataset returns an empty list, and nothing is kept.
    if (!out->is_dataset()) return attrs;
    auto ds = out->into_dataset();
    attrs.reserve(ds.rows());
    for (std::uint64_t r = 0; r < ds.rows(); ++r) {
        // Checked on each row, so a cancel request is honoured on a long attribute list.
        zeb::check_for_interrupts();
        auto t = ds.tuple(r);
        ObjAttr a;
        // Columns 2, 5 and 4 are the name, the 'not null' marker and the type oid. A NULL type oid
        // reads as 0.
        a.attr_name = c_string_column(t, 2, "attr name");
        a.attr_notnull = c_string_column(t, 5, "attr notnull");
        auto oid = t.binvalue(4);
        if (!oid.ok()) zeb::panic("cannot return error");
        a.attr_type_oid = oid.value() ? DatumGetObjectId(*oid.value()) : 0;
        if (tracing(zeb::kDebug3))
            trace(zeb::kDebug3, kComponent, __LINE__,
                  "tElK fill_obj_attrs, attr: ObjAttr { attr_name: \"" + a.attr_name +
                      "\", attr_type_oid: " + std::to_string(a.attr_type_oid) + ", attr_notnull: \"" +
                      a.attr_notnull + "\" }");
        attrs.push_back(std::move(a));
    }
    // An empty dataset is kept too, so a kind with no matching attributes is not read again until
    // an invalidation.
    kind_cache::keep_attrs(read_from, kind_id, table_name, attrs);
    return attrs;
}

// With entity_only, the attributes named exactly id, sd or ed (lowercase) are left out. Example:
// id, sd, name, color gives "Kind 5 (table t) has the attributes: name, color." An empty list
// gives "has no attributes in obj_item".
std::string attributes_detail(const ObjInfo& obj, const std::vector<ObjAttr>& attrs, bool entity_only) {
    std::string list;
    for (const auto& a : attrs) {
        if (entity_only && (a.attr_name == "id" || a.attr_name == "sd" || a.attr_name == "ed")) continue;
        list += (list.empty() ? "" : ", ") + a.attr_name;
    }
    return "Kind " + std::to_string(obj.id) + " (table " + zeb::quote_name(obj.table_name) + ") has " +
           (list.empty() ? std::string("no attributes in obj_item") : "the attributes: " + list) + ".";
}

// The id is rendered without quotes, for use inside a sentence of a report.
std::string object_text(const ObjInfo& obj, Datum id, Oid id_type) {
    return "Object " + value_string_by_oid(id, id_type, ' ', false) + " of kind " + std::to_string(obj.id) +
           " (table " + zeb::quote_name(obj.table_name) + ")";
}

// ---------------------------------------------------------------- arguments

namespace {
// Walks the cause chain from the outermost error. The first UTF-8 fault gives a
// character-not-in-repertoire code, and an ArgIsIncorrect gives invalid-parameter-value. Otherwise
// the code the framework assigns to the error is used.
int argument_sqlstate(const zeb::Error& err) {
    for (const zeb::Error* e = &err; e != nullptr; e = e->cause()) {
        if (dynamic_cast<const zeb::Utf8Error*>(e) != nullptr) return ERRCODE_CHARACTER_NOT_IN_REPERTOIRE;
        if (const auto* f = dynamic_cast<const zeb::FunctionCallInfoError*>(e)) {
            if (f->kind() == zeb::FunctionCallInfoError::Kind::UTF8DecodingError)
                return ERRCODE_CHARACTER_NOT_IN_REPERTOIRE;
            if (f->kind() == zeb::FunctionCallInfoError::Kind::ArgIsIncorrect) return ERRCODE_INVALID_PARAMETER_VALUE;
        }
    }
    return zeb::report_facts(err).sqlstate;
}
}  // namespace

void raise_argument_error(const char* component, std::uint32_t line, const std::string& prefix,
                          const zeb::Error& err, bool chain) {
    const int code = argument_sqlstate(err);
    // Internal faults of the frame keep the framework's report.
    if (code == zeb::sqlstate::kNone) zeb::raise_error(component, line, prefix, err, chain);
    const zeb::ReportFacts facts = zeb::report_facts(err);
    // With chain, the message carries every cause; without it, only the outer message.
    zeb::ReportedError r(component, line, prefix + (chain ? zeb::chain_of_causes(err) : err.message()));
    r.with_sqlstate(code);
    if (!facts.detail.empty()) r.with_detail(facts.detail);
    if (!facts.hint.empty()) r.with_hint(facts.hint);
    throw r;
}

// Reads argument 0 as bigint (the kind id) and argument 1 as UTF-8 text (the table name).
// Arguments 2 to 4 are kept unconverted. prefix(i) supplies the message prefix naming the failing
// argument.
LeadingArguments take_leading_arguments(const zeb::ZebFunctionCallInfo& fc, const char* component,
                                        std::string (*prefix)(std::size_t)) {
    auto arg_error = [&](std::size_t i, const zeb::Error& e) {
        raise_argument_error(component, __LINE__, prefix(i), e, false);
    };
    LeadingArguments l;
    auto kind = fc.getarg_bigint(0);
    if (!kind.ok()) arg_error(0, kind.error());
    l.kind = kind.value();
    auto table = fc.getarg_string_utf8(1);
    if (!table.ok()) arg_error(1, table.error());
    l.table = std::move(table).value();
    if (l.table) l.table_name = l.table->bytes;
    // Positions 2, 3 and 4 land in raw[0..2]; take_fixed_arguments uses them as id, sd and ed.
    for (std::size_t i = 2; i <= 4; ++i) {
        auto a = fc.get_n_arg(i);
        if (!a.ok()) arg_error(i, a.error());
        l.raw[i - 2] = a.value();
    }
    return l;
}

namespace {
std::string fixed_argument_prefix(std::size_t i) {
    return "take_fixed_arguments argument " + std::to_string(i) + " parsing: ";
}
}  // namespace

// The kind is resolved before anything else is read. A fixed_count of 6 adds a user id from
// argument 5. sd and ed are taken only for temporal kinds. Example: temporal kind, call (7, 't',
// 42, ts1, ts2) gives id 42, sd ts1, ed ts2.
FixedArguments take_fixed_arguments(const zeb::ZebFunctionCallInfo& fc, zeb::spi::SpiContext& spi, int fixed_count) {
    auto arg_error = [](std::size_t i, const zeb::Error& e) {
        raise_argument_error(kComponent, __LINE__, fixed_argument_prefix(i), e, false);
    };
    const LeadingArguments l = take_leading_arguments(fc, kComponent, &fixed_argument_prefix);
    const auto& raw = l.raw;

    FixedArguments f;
    f.obj_info = refine_obj_id(spi, l.kind, l.table_name);
    if (tracing(zeb::kDebug3))
        trace(zeb::kDebug3, kComponent, __LINE__,
              "tElK, create_internal. After refine obj. Obj_id: " + std::to_string(f.obj_info.id) +
                  ", table: " + f.obj_info.table_name + ", temporal: " + (f.obj_info.is_temporal ? "true" : "false"));
    if (fixed_count == 6) {
        auto u = fc.get_n_arg(5);
        if (!u.ok()) arg_error(5, u.error());
        f.user_id = u.value();
    }
    f.id_value = raw[0];
    if (f.obj_info.is_temporal) {
        f.sd = raw[1];
        f.ed = raw[2];
    }
    return f;
}

bool variadic_as_array(const zeb::ZebFunctionCallInfo& fc) {
    FunctionCallInfo raw = fc.raw();
    // True when the call passed its variadic part as an explicit array (the VARIADIC keyword). It
    // is false when no flinfo is present.
    return raw->flinfo != nullptr && get_fn_expr_variadic(raw->flinfo);
}

VariadicArguments take_variadic_arguments(const zeb::ZebFunctionCallInfo& fc, int first) {
    VariadicArguments v;
    FunctionCallInfo raw = fc.raw();
    // A call without any variadic argument (the fixed-only declaration of
    // a registry function) has nothing to extract.
    if (raw->nargs > first) {
        Datum* values = nullptr;
        Oid* types = nullptr;
        bool* nulls = nullptr;
        // extract_variadic_args returns the number of values, or -1 when the variadic array itself
        // is NULL. Both -1 and 0 leave v empty, with n = 0.
        int n = zeb::pg_guard([&] {
            return extract_variadic_args(raw, first, false, reinterpret_cast<::Datum**>(&values), &types, &nulls);
        });
        if (n > 0) {
            v.n = static_cast<std::size_t>(n);
            v.values = values;
            v.types = types;
            v.nulls = nulls;
        }
    }
    trace(zeb::kDebug3, kComponent, __LINE__, "tElK, create_internal. after extract variadic: " + std::to_string(v.n));
    return v;
}

// The variadic values are name/value pairs: the name of pair k sits at index 2k, its value at
// 2k+1. Example: ('color','red','size',3) gives pair 1 the name 'size' at index 2.
std::string sent_name(const VariadicArguments& args, std::size_t k) {
    const std::size_t i = 2 * k;
    return value_string_by_oid(args.values[i], args.types[i], args.nulls[i] ? 'n' : ' ', false);
}

// Renders every value with quoting. Example: ['color', 'red', 'size', 3].
std::string variadic_to_string(const VariadicArguments& args) {
    std::string s = "[";
    for (std::size_t i = 0; i < args.n; ++i) {
        zeb::check_for_interrupts();
        if (i != 0) s += ", ";
        s += value_string_by_oid(args.values[i], args.types[i], args.nulls[i] ? 'n' : ' ', true);
    }
    return s + "]";
}

SentValue find_sent_attribute(std::string_view attr_name, const VariadicArguments& args) {
    const bool t = tracing(zeb::kDebug3);
    if (t)
        trace(zeb::kDebug3, kComponent, __LINE__,
              "tElK create_internal, looking for attribute '" + std::string(attr_name) +
                  "' in values: " + variadic_to_string(args));
    // Looks at n/2 pairs, so an odd trailing value is never read. The first pair whose name
    // matches wins.
    for (std::size_t k = 0; k < args.n / 2; ++k) {
        zeb::check_for_interrupts();
        if (t) trace(zeb::kDebug3, kComponent, __LINE__,
                     "tElK create_internal, looking for in variadic param list, i=" + std::to_string(k));
        std::string rendered = ascii_lower(sent_name(args, k));
        if (t) trace(zeb::kDebug3, kComponent, __LINE__,
                     "tElK create_internal, looking for param, attr '" + rendered + "'");
        if (equal_ignore_ascii_case(rendered, attr_name)) {
            trace(zeb::kDebug3, kComponent, __LINE__, "tElK create_internal, looking for param, found");
            const std::size_t v = 2 * k + 1;
            SentValue s;
            s.type = args.types[v];
            // The sent type is recorded even for a NULL, so callers still know what was sent.
            if (args.nulls[v]) {
                s.kind = SentValue::Kind::Null;
            } else {
                s.kind = SentValue::Kind::Value;
                s.value = args.values[v];
            }
            return s;
        }
    }
    // When no pair names the attribute, a default-constructed SentValue is returned.
    return SentValue{};
}

// ---------------------------------------------------------------- text

std::string timestamp_to_string(Datum ts, std::string_view format) {
    // Read as a timestamp without time zone. Its two infinity sentinels are named directly, since
    // to_char formats neither.
    const Timestamp t = DatumGetTimestamp(ts);
    std::string result;
    // to_char gives no text for the two infinities.
    if (TIMESTAMP_IS_NOBEGIN(t)) {
        result = "-infinity";
    } else if (TIMESTAMP_IS_NOEND(t)) {
        result = "infinity";
    } else {
        auto fmt = zeb::varlena4b_from_slice_pallocated_raw(zeb::caller_context(), format);
        if (!fmt.ok()) zeb::panic("cannot build the format text: " + fmt.error().message());
        struct varlena* f = fmt.value();
        text* out = zeb::pg_guard([&] {
            return DatumGetTextPP(DirectFunctionCall2Coll(timestamp_to_char, InvalidOid, ts, PointerGetDatum(f)));
        });
        auto v = zeb::Varlena::try_from(out);
        if (!v.ok()) zeb::panic("timestamp_to_char result: " + v.error().message());
        result = std::string(v->payload());
        // The copy is made first; then the result and the format text, both palloc'd here, are
        // freed.
        pfree(out);
        pfree(f);
        if (zeb::check_utf8(result)) zeb::panic("timestamp_to_string: non-UTF8 result");
    }
    trace(zeb::kDebug3, kComponent, __LINE__, "tElK, timestamp_to_string, result: " + result);
    return result;
}

// A null_flag of 'n' renders "null" whatever d holds. Only text, varchar, unknown, cstring,
// timestamp and uuid are quotable. Example: int8 42 gives 42, while text ab with quote gives 'ab'.
std::string value_string_by_oid(Datum d, Oid type, char null_flag, bool quote) {
    const bool t = tracing(zeb::kDebug3);
    if (t) {
        // A by-reference Datum is an address in the backend: any client can
        // ask for DEBUG3 lines, so only by-value Datums are shown.
        const bool byval = null_flag == 'n' || zeb::pg_guard([&] { return get_typbyval(type); });
        char hex[32] = "<reference>";
        if (byval) std::snprintf(hex, sizeof hex, "%lx", static_cast<unsigned long>(d));
        trace(zeb::kDebug3, kComponent, __LINE__,
              "tElK, value_string_by_oid entered, datum: " + (byval ? std::to_string(d) : std::string(hex)) +
                  ", in hex: " + hex +
                  " type: " + std::to_string(type) + ", is_null: " + std::string(1, null_flag) +
                  ", quote: " + (quote ? "true" : "false"));
    }
    std::string out;
    bool quotable = false;
    if (null_flag == 'n') {
        out = "null";
    } else {
        switch (type) {
            case kInt8Oid: out = std::to_string(DatumGetInt64(d)); break;
            case kInt2Oid: out = std::to_string(DatumGetInt16(d)); break;
            case kInt4Oid: out = std::to_string(DatumGetInt32(d)); break;
            case kTextOid:
            case kVarcharOid: {
                if (d == 0) zeb::panic("null pointer as a text value");
                Datum v = d;
                char* s = zeb::pg_guard([&] { return text_to_cstring(reinterpret_cast<text*>(v)); });
                out = take_palloc_string(s);
                quotable = true;
                break;
            }
            case kUnknownOid:
            case kCstringOid:
                if (d == 0) zeb::panic("null pointer as a C string value");
                out = reinterpret_cast<const char*>(d);
                quotable = true;
                break;
            case kTimestampOid:
                out = timestamp_to_string(d, kTimestampFormat);
                quotable = true;
                break;
            case kUuidOid:
                if (d == 0) zeb::panic("null pointer as a uuid value");
                out = uuid_text(reinterpret_cast<const pg_uuid_t*>(d)->data);
                quotable = true;
                break;
            default: out = "<type not supported in tElK yet>"; break;
        }
    }
    if (quote && quotable) out = "'" + out + "'";
    if (t)
        trace(zeb::kDebug3, kComponent, __LINE__,
              "tElK, value_string_by_oid. returning value: " + out + ", arg_type: " + std::to_string(type));
    return out;
}

// Prints nine decimals. Example: 1.5 seconds gives "1.500000000".
std::string seconds_since(std::chrono::steady_clock::time_point start) {
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.9f", secs);
    return buf;
}

// Expects exactly one row whose first column is a bigint count. The err_code is 0 when the
// statement ran but returned another shape. A NULL count panics.
std::int64_t count_result(zeb::spi::SpiResult<zeb::spi::Output> out, const char* component, std::uint32_t line,
                          std::string_view what) {
    if (!out.ok() || !out->is_dataset() || out->processed() != 1)
        zeb::raise_message(component, line,
                           "tElK error: " + std::string(what) +
                               ", err_code: " + std::to_string(out.ok() ? 0 : out.error().code()));
    auto count = out->into_dataset().tuple(0).binvalue(1);
    if (!count.ok() || !count.value()) zeb::panic("cannot return error");
    return DatumGetInt64(*count.value());
}

// Builds the report without throwing it, so the caller can add to it first. Its
// serialization-failure code lets a client retry the transaction.
zeb::ReportedError concurrent_write(const char* component, std::uint32_t line, std::string_view function,
                                    std::string_view written, Datum id, Oid id_type) {
    return zeb::ReportedError(component, line,
                              "tElK, " + std::string(function) +
                                  ", could not serialize access: a concurrent transaction wrote " +
                                  std::string(written) + " of object " + value_string_by_oid(id, id_type, ' ', false))
        .with_sqlstate(ERRCODE_T_R_SERIALIZATION_FAILURE);
}

// Joins the parameters with a comma and no space. A NULL renders as null. Example: (5, 't') gives
// 5,'t'.
std::string fmt_bindings(const zeb::spi::Arguments& args) {
    std::string s;
    bool first = true;
    for (const auto& a : args.iter()) {
        zeb::check_for_interrupts();
        if (!first) s += ',';
        first = false;
        // value_or(0) only fills the slot: the 'n' flag makes a NULL render as null, whatever
        // value it carries.
        s += value_string_by_oid(a.value.value_or(0), a.type, a.value ? ' ' : 'n', true);
    }
    return s;
}

}  // namespace telk
