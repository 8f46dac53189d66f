// The backend's copy of the kinds it has used: each kind's catalogue row
// (obj), its attributes (obj_item with the table's columns) and its table,
// so that a registry call reads the catalogue only the first time a kind is
// used in a backend.
//
// The catalogue tables are ordinary tables: a change of their rows tells no
// backend anything by itself. The trigger function telk_catalogue_changed()
// does: a statement that changes obj or obj_item invalidates the table's
// relation cache entry, in this backend at once and in every other one when
// its transaction commits, and each backend then forgets every kind it
// keeps. So a backend keeps kinds only while both catalogue tables carry
// that trigger, enabled always, for INSERT, UPDATE, DELETE and TRUNCATE,
// without a WHEN condition or a column list (the reference catalogue adds
// it); without it every call reads the catalogue, as it always did.
//
// Kept entries also go when a kind's table or a catalogue table is altered,
// dropped or renamed, when a schema or a function changes, and at the end of
// a transaction that rolls back such a change. Entries belong to the role
// that read them (rights and row security may show another role other
// rows), and a transaction that reads through one snapshot (REPEATABLE READ,
// SERIALIZABLE) uses what is kept but keeps nothing it reads: what it sees
// may already be out of date.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "telk/obj.hpp"
#include "telk/registry_schema.hpp"

namespace telk::kind_cache {

// Processes the invalidations that other backends sent: called once at the
// start of each registry call, before anything kept is used.
void refresh();

// The count of invalidations seen. A reader takes it before it reads the
// catalogue and hands it to keep_*: what it read is kept only if no
// invalidation came in meanwhile.
using Generation = std::uint64_t;
Generation generation() noexcept;

std::optional<ObjInfo> find_info(std::optional<std::int64_t> kind_id, std::optional<std::string_view> table_name);
void keep_info(Generation read_from, std::optional<std::int64_t> kind_id, std::optional<std::string_view> table_name,
               const ObjInfo& info);

std::optional<std::vector<ObjAttr>> find_attrs(std::int64_t kind_id, std::string_view table_name);
void keep_attrs(Generation read_from, std::int64_t kind_id, std::string_view table_name,
                const std::vector<ObjAttr>& attrs);

std::optional<KindTable> find_table(std::string_view table_name);
void keep_table(Generation read_from, std::string_view table_name, const KindTable& table);

// Forgets everything kept; never allocates (invalidation callbacks call it).
void forget_all() noexcept;

// Called once at load.
void watch();

}  // namespace telk::kind_cache
