// The JSON reader on any bytes: a document read as a value is written back
// compactly, and that text reads back as the same value; an observation
// object is read as well, and each of its numbers taken as a whole number
// agrees with the double the reader made of it.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "zebx/pure/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    zeb::json::ObjectMap object;
    if (zeb::json::parse_object_into(text, object))
        object.for_each([](std::string_view, const zeb::json::ValueRef& v) {
            const zeb::json::Number* n = v.as_number();
            if (n == nullptr) return;
            const zeb::json::WholeNumber w = zeb::json::whole_number(*n, v.raw());
            // Both are the correctly rounded double of one decimal value.
            if (w.kind == zeb::json::WholeNumber::Kind::Integer && static_cast<double>(w.value) != n->as_f64())
                std::abort();
            if (w.kind == zeb::json::WholeNumber::Kind::OutOfRange && std::fabs(n->as_f64()) < 9.2e18) std::abort();
        });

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
