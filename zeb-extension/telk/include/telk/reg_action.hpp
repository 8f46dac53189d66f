// Recording of registry operations in the action log.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "telk/obj.hpp"

namespace telk {

inline constexpr std::int64_t kActionCreate = 1;
inline constexpr std::int64_t kActionClose = 4;

// The one statement that writes an action record; it inserts nothing for a
// kind whose logging is off. "{registry}" stands for the registry's schema
// (see registry_schema.hpp).
extern const std::string_view kRegActionSql;

// Records one operation on an object: kind, object id (of `id_type`), the
// link time (the version's sd; the insert's clock time when absent), the
// action code and the acting user.
void reg_action(zeb::spi::SpiContext& spi, std::int64_t kind_id, Datum id_value, Oid id_type,
                std::optional<Datum> link_time, std::int64_t action, std::optional<Datum> user_id);

}  // namespace telk
