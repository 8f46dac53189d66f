// The tables a vacuum pass reads: each locked before it is read, so that
// one dropped, altered or rewritten since the pass listed its columns is
// skipped or read as it is now. Include after "zebx/bindings/pg.hpp".
#pragma once

#include <optional>
#include <string>

namespace vombra {

// A column of a locked table, under its names of now.
struct LockedColumn {
    std::string schema, relation, column;
    Oid type;
};

// Takes an ACCESS SHARE lock on the table `relid` (until the transaction
// ends: no DROP, ALTER or TRUNCATE can change it while the pass reads it),
// then looks at the catalogue again: nullopt, and no lock kept, when the
// table is gone; nullopt when the column `attnum` is gone (dropped).
std::optional<LockedColumn> lock_table_column(Oid relid, AttrNumber attnum);

}  // namespace vombra
