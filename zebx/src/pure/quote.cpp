#include "zebx/pure/quote.hpp"

#include <cstdint>
#include <cstdio>

namespace zeb {

std::string quote_name(std::string_view bytes) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    // Two quotes plus one byte per input byte is only a lower bound, since escapes make the output
    // grow past it.
    out.reserve(bytes.size() + 2);
    out += '"';
    for (unsigned char c : bytes) {
        switch (c) {
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            case '"': out += "\\\""; break;
            case '\'': out += "\\'"; break;
            case '\\': out += "\\\\"; break;
            default:
                if (c >= 0x20 && c <= 0x7e) {
                    out += static_cast<char>(c);
                } else {
                    out += "\\x";
                    // The high nibble comes first, then the low one, so byte 0xc3 becomes \xc3.
                    out += hex[c >> 4];
                    out += hex[c & 0xf];
                }
        }
    }
    out += '"';
    return out;
}

namespace {

// Decodes one UTF-8 character at s[i]; returns its length, 0 if invalid.
std::size_t decode(std::string_view s, std::size_t i, std::uint32_t& cp) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    // The lead byte's high bits give the width: 0xxxxxxx gives 1, 110xxxxx gives 2, 1110xxxx gives
    // 3 and 11110xxx gives 4. A continuation byte, or 0xf8 and above, gives 0.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    // A sequence cut off by the end of the text also counts as invalid, so quote_trace escapes its
    // lead byte alone.
    if (n == 0 || i + n > s.size()) return 0;
    cp = n == 1 ? c : n == 2 ? (c & 0x1f) : n == 3 ? (c & 0x0f) : (c & 0x07);
    for (std::size_t k = 1; k < n; ++k) {
        if ((b(i + k) & 0xc0) != 0x80) return 0;
        // Each continuation byte adds six bits. For example, 0xc3 0xa9 gives (0x03 << 6) | 0x29 =
        // 0xe9.
        cp = (cp << 6) | (b(i + k) & 0x3f);
    }
    return n;
}

bool is_printable(std::uint32_t cp) {
    // Control characters and the C1 range are escaped; so are the
    // separators and unassigned-looking specials that a log reader cannot see.
    if (cp < 0x20 || cp == 0x7f) return false;
    if (cp >= 0x80 && cp < 0xa0) return false;
    if (cp == 0xad || cp == 0x2028 || cp == 0x2029) return false;
    if (cp >= 0x200b && cp <= 0x200f) return false;
    if (cp >= 0x202a && cp <= 0x202e) return false;
    if (cp >= 0x2060 && cp <= 0x2064) return false;
    if (cp == 0xfeff) return false;
    if (cp >= 0xfff9 && cp <= 0xfffb) return false;
    return true;
}

}  // namespace

std::string quote_trace(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    std::size_t i = 0;
    while (i < text.size()) {
        std::uint32_t cp = 0;
        std::size_t n = decode(text, i, cp);
        // Only this one byte is escaped. Any continuation bytes after it are then read as invalid
        // leads and escaped one by one.
        if (n == 0) {
            char buf[16];
            std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(text[i]));
            out += buf;
            ++i;
            continue;
        }
        switch (cp) {
            // NUL gets a short escape here, while quote_name writes it as \x00.
            case 0: out += "\\0"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            default:
                if (is_printable(cp)) {
                    // The original bytes are copied, not re-encoded from cp.
                    out.append(text.substr(i, n));
                } else {
                    char buf[16];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
                    out += buf;
                }
        }
        i += n;
    }
    out += '"';
    return out;
}

}  // namespace zeb
