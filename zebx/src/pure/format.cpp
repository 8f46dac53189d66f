/*
 * Escapes text so it can be passed as a C format string: each '%' and each backslash is doubled,
 * and NUL bytes are replaced so the C string does not end early. Running out of memory yields
 * nullopt instead of throwing.
 */
#include "zebx/pure/format.hpp"

#include <new>
#include <stdexcept>

namespace zeb {

std::optional<FormattedForC> format_for_c(std::string_view msg) noexcept {
    try {
        std::string buf;
        buf.reserve(100);
        for (char c : msg) {
            switch (c) {
                case '%': buf += "%%"; break;
                case '\\': buf += "\\\\"; break;
                case '\0': buf += '\x14'; break;
                default: buf += c;
            }
        }
        return FormattedForC(std::move(buf));
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    } catch (const std::length_error&) {
        return std::nullopt;
    }
}

}  // namespace zeb
