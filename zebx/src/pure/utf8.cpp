#include "zebx/pure/utf8.hpp"

#include <cstdint>

namespace zeb {

std::string Utf8Error::message() const {
    if (error_len_)
        return "invalid utf-8 sequence of " + std::to_string(*error_len_) + " bytes from index " +
               std::to_string(valid_up_to_);
    return "incomplete utf-8 byte sequence from index " + std::to_string(valid_up_to_);
}

// The validation follows the Unicode "maximal subpart" rule: the reported
// length is that of the longest prefix of a valid sequence before the
// offending byte (1 to 3 bytes).
std::optional<Utf8Error> check_utf8(std::string_view s) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    std::size_t i = 0;
    while (i < n) {
        unsigned char c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t width;
        unsigned char lo = 0x80, hi = 0xbf;  // range of the second byte
        if (c >= 0xc2 && c <= 0xdf) {
            width = 2;
        } else if (c >= 0xe0 && c <= 0xef) {
            width = 3;
            if (c == 0xe0) lo = 0xa0;
            if (c == 0xed) hi = 0x9f;
        } else if (c >= 0xf0 && c <= 0xf4) {
            width = 4;
            if (c == 0xf0) lo = 0x90;
            if (c == 0xf4) hi = 0x8f;
        } else {
            return Utf8Error(i, 1);
        }
        for (std::size_t k = 1; k < width; ++k) {
            if (i + k >= n) return Utf8Error(i, std::nullopt);
            unsigned char b = p[i + k];
            bool okb = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xbf);
            if (!okb) return Utf8Error(i, k);
        }
        i += width;
    }
    return std::nullopt;
}

}  // namespace zeb
