// Object metadata and argument binding of the registry functions: the kind's
// catalogue row (obj) and attributes (obj_item), the decoding of the fixed
// and variadic SQL arguments, values rendered as text for statements and
// trace lines, and the checks that the create, change and close functions
// share.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "telk/statement_cache.hpp"
#include "zeb/spi/spi.hpp"
#include "zebx/bindings/fcinfo.hpp"
#include "zebx/bindings/report.hpp"

namespace telk {

using Datum = std::uintptr_t;
using Oid = unsigned int;

inline constexpr Oid kInt8Oid = 20;
inline constexpr Oid kInt2Oid = 21;
inline constexpr Oid kInt4Oid = 23;
inline constexpr Oid kTextOid = 25;
inline constexpr Oid kOidOid = 26;
inline constexpr Oid kUnknownOid = 705;
inline constexpr Oid kVarcharOid = 1043;
inline constexpr Oid kTimestampOid = 1114;
inline constexpr Oid kCstringOid = 2275;
inline constexpr Oid kUuidOid = 2950;

inline constexpr const char* kTimestampFormat = "YYYY-MM-DD HH24:MI:SS.US";

struct ObjInfo {
    std::string table_name;  // obj.tab as stored
    std::int64_t id = 0;
    bool is_temporal = false;
};

struct ObjAttr {
    std::string attr_name;
    Oid attr_type_oid = 0;
    std::string attr_notnull;  // "not null" or empty
};

struct FixedArguments {
    std::optional<Datum> id_value;
    std::optional<Datum> sd;  // temporal kinds only
    std::optional<Datum> ed;  // temporal kinds only
    std::optional<Datum> user_id;
    ObjInfo obj_info;
};

// The variadic name/value pairs as the server extracts them; the arrays live
// in the memory context that was current when they were extracted.
struct VariadicArguments {
    std::size_t n = 0;
    const Datum* values = nullptr;
    const Oid* types = nullptr;
    const bool* nulls = nullptr;
};

struct SentValue {
    enum class Kind { Value, Null, NotSent };
    Kind kind = Kind::NotSent;
    Datum value = 0;
    Oid type = 0;
};

// ---------------------------------------------------------------- tracing

// Whether a report at `level` would reach the log or the client; trace lines
// are built only then. Never while the call runs with another role's rights
// (inside a SECURITY DEFINER function): the traces show values read with
// those rights.
bool tracing(int level);
void trace(int level, const char* component, std::uint32_t line, const std::string& text);

// ---------------------------------------------------------------- catalogue

ObjInfo refine_obj_id(zeb::spi::SpiContext& spi, std::optional<std::int64_t> kind_id,
                      std::optional<std::string_view> table_name);

std::vector<ObjAttr> fill_obj_attrs(zeb::spi::SpiContext& spi, std::int64_t kind_id, std::string_view table_name);

// "Kind 1 (table \"person\") has the attributes: name, city." for a DETAIL;
// without id, sd and ed when `entity_only`.
std::string attributes_detail(const ObjInfo& obj, const std::vector<ObjAttr>& attrs, bool entity_only);

// "Object 5 of kind 1" for messages.
std::string object_text(const ObjInfo& obj, Datum id, Oid id_type);

// ---------------------------------------------------------------- arguments

// Raises an argument that cannot be read as the server would: text that is
// not UTF-8 as 22021 (character_not_in_repertoire), a value out of its range
// as 22023 (invalid_parameter_value), with `prefix` and the error's message
// (and its causes when `chain`).
[[noreturn]] void raise_argument_error(const char* component, std::uint32_t line, const std::string& prefix,
                                       const zeb::Error& err, bool chain);

// The five leading arguments every registry function shares: kind id,
// table name, then three raw values (id and two more). An argument that
// cannot be read is reported by `component` with the prefix `prefix(i)`.
struct LeadingArguments {
    std::optional<std::int64_t> kind;
    std::optional<zeb::BytesArg> table;  // owns the bytes of table_name
    std::optional<std::string_view> table_name;
    std::optional<Datum> raw[3];
};
LeadingArguments take_leading_arguments(const zeb::ZebFunctionCallInfo& fc, const char* component,
                                        std::string (*prefix)(std::size_t));

FixedArguments take_fixed_arguments(const zeb::ZebFunctionCallInfo& fc, zeb::spi::SpiContext& spi, int fixed_count);

VariadicArguments take_variadic_arguments(const zeb::ZebFunctionCallInfo& fc, int first);

// Whether the call passed its variadic part as one array (VARIADIC keyword).
bool variadic_as_array(const zeb::ZebFunctionCallInfo& fc);

SentValue find_sent_attribute(std::string_view attr_name, const VariadicArguments& args);

// The attribute name sent at pair `k`, rendered as text (not lower-cased).
std::string sent_name(const VariadicArguments& args, std::size_t k);

// ---------------------------------------------------------------- text

// null_flag: 'n' for NULL, ' ' for a value.
std::string value_string_by_oid(Datum d, Oid type, char null_flag, bool quote);

// Seconds from `start` to now, for the completion trace lines.
std::string seconds_since(std::chrono::steady_clock::time_point start);

// The number a `select pg_catalog.count(*) ...` statement gave (one row of
// int8); any other outcome is reported as "tElK error: <what>, err_code: N"
// at the caller's component and line.
std::int64_t count_result(zeb::spi::SpiResult<zeb::spi::Output> out, const char* component, std::uint32_t line,
                          std::string_view what);

// To throw when another transaction committed `written` ("a version",
// "versions") of the object that this transaction's snapshot does not see
// (REPEATABLE READ, SERIALIZABLE): the server's serialization failure,
// which the client retries as any other.
zeb::ReportedError concurrent_write(const char* component, std::uint32_t line, std::string_view function,
                                    std::string_view written, Datum id, Oid id_type);

std::string timestamp_to_string(Datum ts, std::string_view format);

std::string fmt_bindings(const zeb::spi::Arguments& args);

std::string variadic_to_string(const VariadicArguments& args);

// ---------------------------------------------------------------- names

// ASCII case-insensitive equality.
bool equal_ignore_ascii_case(std::string_view a, std::string_view b);
std::string ascii_lower(std::string_view s);

// A name as a quoted identifier (the server's quote_identifier).
std::string quote_ident(std::string_view name);

// A text as an SQL string literal (the server's quote_literal).
std::string quote_literal(std::string_view text);

// A statement text for the server; a NUL character inside it is a fault.
void check_no_nul(const std::string& sql);

}  // namespace telk
