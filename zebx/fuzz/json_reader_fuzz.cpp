// The JSON reader on any bytes: a document read as a value is written back
// compactly, and that text reads back as the same value; an observation
// object is read as well.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "zebx/pure/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    zeb::json::ObjectMap object;
    (void)zeb::json::parse_object_into(text, object);

    auto value = zeb::json::parse(text);
    if (!value) return 0;
    const std::string written = zeb::json::to_string(*value);
    auto again = zeb::json::parse(written);
    if (!again) std::abort();
    // Numbers that are not integers may round on the way (one ulp of a
    // shortest form); the second writing must be stable.
    if (zeb::json::to_string(*again) != written) std::abort();
    return 0;
}
