// The SQL surface of libnupra: reading the functions' arguments and
// reporting the error a body returns.
//
// Names (model, graph, method, relation) are declared `text` in SQL rather
// than `cstring`, so that the functions take text variables and columns as
// well as literals; a body reads such an argument as the NUL-terminated name
// it stands for (text never holds a NUL byte).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "zebx/bindings/fcinfo.hpp"
#include "zebx/pure/error.hpp"

namespace nupra {

// Argument `index` as an owned name; absent for SQL NULL.
zeb::ArgResult<std::string> read_name(const zeb::ZebFunctionCallInfo& fc, std::size_t index);

// The declared SQL type of argument `index` of the function being called.
unsigned int declared_argument_type(const zeb::ZebFunctionCallInfo& fc, std::size_t index);

// A JSON argument (a description, an observation) as the text of the JSON
// value, whichever of json, text or jsonb the function takes there
// (`type`, see declared_argument_type); absent for SQL NULL. The text of a
// jsonb value is made in the caller's memory context and freed with the
// returned value.
zeb::ArgResult<zeb::BytesArg> read_json(const zeb::ZebFunctionCallInfo& fc, std::size_t index, unsigned int type);

// Raises the report "{sql_name}: {error and its chain of causes}" (component
// "nupra") as a ReportedError; never returns.
[[noreturn]] void ok_or_report(std::string_view sql_name, const zeb::Error& err);

}  // namespace nupra
