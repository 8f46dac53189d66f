// Where the registry finds its objects. The catalogue (obj, obj_item,
// action, uref) lives in one fixed schema, the schema the telk extension is
// installed in; a kind's table named in obj.tab without a schema is found
// there too. Nothing is found through the caller's search_path, so a
// temporary table (pg_temp comes first there) can never stand in for a
// catalogue table or a kind's table.
#pragma once

#include <string>
#include <string_view>

namespace telk {

// The registry's schema, quoted as an identifier (for statement texts).
// Looked up once and kept until the server's catalogue of functions or
// schemas changes (CREATE and DROP EXTENSION both change it).
std::string registry_schema();

// The registry's schema as the oid of its namespace.
unsigned registry_namespace();

// `sql` with every "{registry}" replaced by the quoted registry schema.
std::string in_registry(std::string_view sql);

// A kind's table, resolved: its relation and its schema-qualified quoted
// name. A name with a schema is taken as written; one without is looked up
// in the registry's schema only. A temporary table of another session is
// refused.
struct KindTable {
    unsigned oid = 0;
    std::string qualified;
};
KindTable resolve_kind_table(std::string_view table_name);

// Called once at load: forget the kept schema whenever the server's
// catalogue of functions or schemas changes.
void watch_registry_schema();

}  // namespace telk
