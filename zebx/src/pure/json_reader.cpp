#include "zebx/pure/json.hpp"
namespace zeb::json {
JsonResult<Value> parse(std::string_view) { return zeb::fail(JsonError("not yet available")); }
JsonResult<std::monostate> parse_object_into(std::string_view, ObjectMap& out) { out.clear(); return zeb::fail(JsonError("not yet available")); }
}
