// Versions of one object as the version rebuilding's tests and fuzz target
// build them: object 7, id 42 (bigint), one value column "v" of type int4.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "telk/versions.hpp"

namespace telk_test {

// The value column "v" (int4, oid 23); `sent` marks a value the change sets.
inline telk::Column value_column(std::uintptr_t v, bool sent = false, bool is_null = false) {
    telk::Column c;
    c.column_name = "v";
    c.column_type = 23;
    c.column_value = v;
    c.column_value_is_null = is_null;
    c.need_be_set = sent;
    return c;
}

// A version of the object from `sd` to `ed` with the given columns.
inline telk::Record version_record(telk::Timestamp sd, telk::Timestamp ed, std::vector<telk::Column> columns) {
    telk::Record r;
    r.obj = 7;
    r.id_value = 42;
    r.id_type = 20;
    r.sd = sd;
    r.ed = ed;
    r.columns = std::move(columns);
    return r;
}

}  // namespace telk_test
