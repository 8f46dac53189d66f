// Record layout, text forms and UUID helpers of the vombra datum.
#include "vombra/vombra_types.hpp"

#include <openssl/rand.h>

#include <cstring>

#include "zebx/pure/panic.hpp"
#include "zebx/pure/utf8.hpp"

namespace vombra {

// Builds 28 bytes. Bytes 0 to 3 hold `dbid` least significant byte first, so 0x01020304 gives 04
// 03 02 01. Bytes 4 to 19 hold the 16 UUID bytes. Bytes 20 to 27 hold `tx_min`, also least
// significant byte first.
ValueBinding value_binding(std::uint32_t dbid, const Uuid& uuid, std::uint64_t tx_min) noexcept {
    ValueBinding b{};
    for (int i = 0; i < 4; ++i) b[i] = static_cast<std::uint8_t>(dbid >> (8 * i));
    std::memcpy(b.data() + 4, uuid.data(), uuid.size());
    for (int i = 0; i < 8; ++i) b[20 + i] = static_cast<std::uint8_t>(tx_min >> (8 * i));
    return b;
}

// `p` must point to at least sizeof(Vombra) readable bytes. Because memcpy is used, `p` need not
// be aligned.
Vombra vombra_from_bytes(const void* p) noexcept {
    Vombra v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

Vombra make_file_system_vombra(const FullCryptHeader& header, std::uint64_t tx_min, const Uuid& uuid) noexcept {
    Vombra v;
    // Zeroing first gives every field not set below, and any padding, a fixed byte value.
    std::memset(&v, 0, sizeof v);
    v.dest.tag = kDestFileSystem;
    v.dest.header = header;
    v.tx_min = tx_min;
    v.uuid = uuid;
    return v;
}

std::string bytes_list_text(std::span<const std::uint8_t> bytes) {
    std::string s;
    // The reservation assumes at most three digits plus ", " for each byte.
    s.reserve(2 + bytes.size() * 5);
    s += '[';
    bool first = true;
    for (std::uint8_t b : bytes) {
        if (!first) s += ", ";
        first = false;
        s += std::to_string(b);
    }
    s += ']';
    return s;
}

std::string header_text(const FullCryptHeader& h) {
    return "FullCryptHeader { nonce: " + bytes_list_text(h.nonce) + ", tag: " + bytes_list_text(h.tag) +
           ", key_id: " + std::to_string(h.key_id) + " }";
}

std::string dest_text(const VbDest& d) {
    if (!d.is_file_system()) return "Unimplemented";
    return std::string("FileSystem(encrypted: ") + (d.is_encrypted() ? "true" : "false") + ", " +
           header_text(d.header) + ")";
}

std::string vombra_text(const Vombra& v) {
    // When the tag's lowest bit is 0, only the destination is printed. Otherwise each part is
    // followed by its size in bytes.
    if ((v.dest.tag & 1u) == 0) return "{ " + dest_text(v.dest) + " }";
    return "{ dest:" + dest_text(v.dest) + " (" + std::to_string(sizeof(VbDest)) +
           "), tx_min: " + std::to_string(v.tx_min) + " (" + std::to_string(sizeof(v.tx_min)) +
           "), uuid:" + uuid_to_string(v.uuid) + " (" + std::to_string(sizeof(Uuid)) + ")} (" +
           std::to_string(sizeof(Vombra)) + ")";
}

std::string vombra_trace_text(const Vombra& v) { return "{ uuid:" + uuid_to_string(v.uuid) + " }"; }

// Writes the high nibble first, so 0xAB becomes "ab".
std::string hex_lower(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string s(bytes.size() * 2, '0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        s[2 * i] = kDigits[bytes[i] >> 4];
        s[2 * i + 1] = kDigits[bytes[i] & 0xf];
    }
    return s;
}

// Splits the 32 hex digits into groups of 8, 4, 4, 4 and 12, separated by dashes.
std::string uuid_to_string(const Uuid& u) {
    std::string h = hex_lower(u);
    return h.substr(0, 8) + '-' + h.substr(8, 4) + '-' + h.substr(12, 4) + '-' + h.substr(16, 4) + '-' +
           h.substr(20, 12);
}

namespace {

int hex_value(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Hex digits may be in either case. Any other character rejects the whole string.
std::optional<Uuid> parse_simple(std::string_view s) noexcept {
    if (s.size() != 32) return std::nullopt;
    Uuid u{};
    for (std::size_t i = 0; i < 16; ++i) {
        int hi = hex_value(s[2 * i]), lo = hex_value(s[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        u[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return u;
}

std::optional<Uuid> parse_hyphenated(std::string_view s) noexcept {
    if (s.size() != 36) return std::nullopt;
    std::string digits;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Dashes must appear at exactly indexes 8, 13, 18 and 23, and nowhere else.
        bool dash_pos = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash_pos != (s[i] == '-')) return std::nullopt;
        if (!dash_pos) digits += s[i];
    }
    return parse_simple(digits);
}

}  // namespace

// Accepts 32 bare hex digits, the 36-character dashed form, that form in braces (38 characters),
// or that form after "urn:uuid:" (45 characters). Every other length or shape gives nullopt.
std::optional<Uuid> parse_uuid(std::string_view text) noexcept {
    if (text.size() == 32) return parse_simple(text);
    if (text.size() == 36) return parse_hyphenated(text);
    if (text.size() == 38 && text.front() == '{' && text.back() == '}')
        return parse_hyphenated(text.substr(1, 36));
    constexpr std::string_view kUrn = "urn:uuid:";
    if (text.size() == kUrn.size() + 36 && text.substr(0, kUrn.size()) == kUrn)
        return parse_hyphenated(text.substr(kUrn.size()));
    return std::nullopt;
}

Uuid new_uuid_v4() {
    Uuid u;
    // `RAND_bytes` returns 1 on success; any other result ends in a panic rather than giving a
    // weak UUID.
    if (RAND_bytes(u.data(), static_cast<int>(u.size())) != 1) zeb::panic("random source failed to give a UUID");
    u[6] = static_cast<std::uint8_t>((u[6] & 0x0f) | 0x40);  // version 4
    u[8] = static_cast<std::uint8_t>((u[8] & 0x3f) | 0x80);  // RFC 4122 variant
    return u;
}

// Each invalid sequence is replaced by U+FFFD and scanning resumes after it. For example, "a\xFFb"
// becomes "a", then U+FFFD, then "b".
std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        auto err = zeb::check_utf8(bytes);
        if (!err) {
            out.append(bytes);
            break;
        }
        out.append(bytes.substr(0, err->valid_up_to()));
        out.append("\xEF\xBF\xBD");
        if (!err->error_len()) break;  // ended inside an incomplete sequence
        // Skips past the valid prefix and the bad bytes, so the loop always makes progress.
        bytes.remove_prefix(err->valid_up_to() + *err->error_len());
    }
    return out;
}

}  // namespace vombra
