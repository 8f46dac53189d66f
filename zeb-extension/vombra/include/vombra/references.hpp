// What the vacuum pass counts as a reference to a value file: the vombra
// values inside a datum of any type (domains, arrays, composites, ranges and
// multiranges at any depth), and the constants of stored expressions in the
// catalogue. Include after "zebx/bindings/pg.hpp".
#pragma once

#include <vector>

#include "vombra/vombra_types.hpp"

namespace vombra {

// Appends the UUID of every vombra value inside `d`, a non-null datum of
// `type`, to `out`, at any nesting: the parts still to look at wait on a
// list, not on the stack, and the walk checks interrupts at each. Server
// memory it takes lives in the current memory context.
void collect_value_references(Datum d, Oid type, Oid vombra_type, std::vector<Uuid>& out);

// The statement whose one text column lists the node trees of every stored
// expression that can hold a constant; the comment at its definition says
// which catalogues are read and why the others are not.
const char* stored_expressions_query();

// Appends the UUIDs of the vombra values inside the constants of one
// stored expression's node tree whose type is one of `holders` (the vombra
// type first).
void collect_constants(const char* tree, const std::vector<Oid>& holders, std::vector<Uuid>& out);

// Whether a value of `type` can hold a vombra value: the type itself, or a
// domain, array, composite, range or multirange over such a type. The
// walk goes over the type's structure with a list of its own, whatever its
// nesting.
bool type_holds_values(Oid type, Oid vombra_type);

// Whether the session of process `pid` whose temporary schema is
// `temp_schema` still runs (a new session with the same process id has
// another temporary schema, or none yet).
bool temp_session_alive(int pid, Oid temp_schema);

// A uuid[] of `ids` in the current memory context.
ArrayType* uuid_array(const std::vector<Uuid>& ids);

}  // namespace vombra
