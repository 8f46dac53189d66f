/*
 * Tests the vombra value record and its helpers. Covered are the 72-byte in-memory layout and
 * reading it back from unaligned bytes, the debug and trace text forms, and the byte context that
 * binds an encrypted value. Also covered are UUID parsing, printing and random generation, and the
 * lossy UTF-8 and hex helpers. sample_uuid supplies the fixed UUID the record, text and binding
 * tests compare against.
 */
#include "vombra/vombra_types.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <set>

namespace vombra {
namespace {

// Dereferences without a check because parse_uuid accepts this literal, as the Uuid test confirms.
Uuid sample_uuid() { return *parse_uuid("01234567-89ab-cdef-0011-223344556677"); }

TEST(VombraRecord, LayoutIsByteExact) {
    FullCryptHeader h{};
    for (int i = 0; i < 16; ++i) {
        h.nonce[i] = static_cast<std::uint8_t>(i + 1);
        h.tag[i] = static_cast<std::uint8_t>(0xa0 + i);
    }
    h.key_id = 0x0102030405060708ull;
    Vombra v = make_file_system_vombra(h, 0xfffffffful, sample_uuid());
    // Offsets checked below: destination tag at 0 with bytes 1 to 3 zero, nonce at 8, tag at 24,
    // key_id at 40 to 47, tx_min at 48 as eight bytes (0xffffffff leaves byte 52 zero), and the
    // UUID at 56 to 71.
    unsigned char raw[72];
    std::memcpy(raw, &v, sizeof raw);
    EXPECT_EQ(raw[0], 1);
    EXPECT_EQ(raw[1] | raw[2] | raw[3], 0);
    EXPECT_EQ(raw[8], 1);     // nonce
    EXPECT_EQ(raw[24], 0xa0);  // tag
    EXPECT_EQ(raw[40], 0x08);  // key_id, little-endian
    EXPECT_EQ(raw[47], 0x01);
    EXPECT_EQ(raw[48], 0xff);  // tx_min
    EXPECT_EQ(raw[52], 0x00);
    EXPECT_EQ(raw[56], 0x01);  // uuid in its stored order
    EXPECT_EQ(raw[71], 0x77);
    // Reading back from an unaligned copy gives the same record.
    unsigned char unaligned[73];
    std::memcpy(unaligned + 1, raw, 72);
    // The source starts one byte into the buffer, so vombra_from_bytes is handed an address with
    // no 8-byte alignment.
    Vombra back = vombra_from_bytes(unaligned + 1);
    EXPECT_EQ(std::memcmp(&back, &v, 72), 0);
    EXPECT_TRUE(back.needs_decryption());
}

TEST(VombraRecord, TextForms) {
    Vombra v = make_file_system_vombra(FullCryptHeader{}, 750, sample_uuid());
    const std::string zeros = "[0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0]";
    const std::string hdr = "FullCryptHeader { nonce: " + zeros + ", tag: " + zeros + ", key_id: 0 }";
    EXPECT_EQ(header_text(v.dest.header), hdr);
    EXPECT_EQ(dest_text(v.dest), "FileSystem(encrypted: false, " + hdr + ")");
    // Each part is followed by its byte size: 48 + 8 + 16 = 72, the whole record.
    EXPECT_EQ(vombra_text(v), "{ dest:FileSystem(encrypted: false, " + hdr +
                                  ") (48), tx_min: 750 (8), uuid:01234567-89ab-cdef-0011-223344556677 (16)} (72)");
    // The encrypted flag follows key_id: zero gives false and 3 gives true, with the same all-zero
    // nonce and tag.
    v.dest.header.key_id = 3;
    EXPECT_EQ(dest_text(v.dest).substr(0, 28), "FileSystem(encrypted: true, ");
    v.dest.tag = 0;
    // Any destination tag other than file system prints as Unimplemented, hiding the header.
    EXPECT_EQ(vombra_text(v), "{ Unimplemented }");
    EXPECT_FALSE(v.needs_decryption());  // key set, but not a file-system value
    EXPECT_EQ(bytes_list_text(std::vector<std::uint8_t>{}), "[]");
    EXPECT_EQ(bytes_list_text(std::vector<std::uint8_t>{0, 255, 7}), "[0, 255, 7]");
}

// Traces show the UUID alone: no transaction, no header, whatever the tag.
TEST(VombraRecord, TraceFormShowsTheUuidOnly) {
    FullCryptHeader h{};
    for (std::uint8_t i = 0; i < 16; ++i) h.nonce[i] = h.tag[i] = static_cast<std::uint8_t>(0xa0 + i);
    h.key_id = 0x0102030405060708ULL;
    Vombra v = make_file_system_vombra(h, 4294967295ULL, sample_uuid());
    EXPECT_EQ(vombra_trace_text(v), "{ uuid:01234567-89ab-cdef-0011-223344556677 }");
    v.dest.tag = 0;
    EXPECT_EQ(vombra_trace_text(v), "{ uuid:01234567-89ab-cdef-0011-223344556677 }");
}

// The context that binds an encrypted value: little-endian database id,
// the UUID bytes, little-endian transaction.
TEST(VombraRecord, ValueBinding) {
    const ValueBinding b = value_binding(0x01020304u, sample_uuid(), 0x1122334455667788ULL);
    // Worked check: 0x01020304 becomes 04 03 02 01, followed by the 16 UUID bytes and the
    // transaction byte-reversed, 28 bytes in all. The lines after it show that changing only the
    // database id or only the transaction changes the result.
    const std::uint8_t expected[28] = {0x04, 0x03, 0x02, 0x01, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab,
                                       0xcd, 0xef, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                       0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
    EXPECT_EQ(std::memcmp(b.data(), expected, sizeof expected), 0);
    EXPECT_NE(value_binding(5, sample_uuid(), 1), value_binding(6, sample_uuid(), 1));
    EXPECT_NE(value_binding(5, sample_uuid(), 1), value_binding(5, sample_uuid(), 2));
}

TEST(Uuid, ParsesStandardForms) {
    const Uuid u = sample_uuid();
    // Accepted forms are 32 hex digits in either case, the 8-4-4-4-12 hyphenated form, that form
    // in braces, or that form after urn:uuid:. Wrong digit counts, non-hex digits, misplaced
    // hyphens or an unmatched brace are rejected.
    struct Case {
        const char* text;
        bool ok;
    } cases[] = {
        {"0123456789abcdef0011223344556677", true},
        {"0123456789ABCDEF0011223344556677", true},
        {"01234567-89ab-cdef-0011-223344556677", true},
        {"{01234567-89ab-cdef-0011-223344556677}", true},
        {"urn:uuid:01234567-89ab-cdef-0011-223344556677", true},
        {"", false},
        {"0123456789abcdef001122334455667", false},    // 31 digits
        {"0123456789abcdef00112233445566778", false},  // 33 digits
        {"0123456789abcdef001122334455667g", false},
        {"01234567-89ab-cdef-0011-22334455667-", false},
        {"0123456789-ab-cdef-0011-2233445566", false},
        {"{01234567-89ab-cdef-0011-223344556677", false},
        {"vombra.control", false},
    };
    for (const auto& c : cases) {
        auto r = parse_uuid(c.text);
        EXPECT_EQ(r.has_value(), c.ok) << c.text;
        if (c.ok && r) {
            EXPECT_EQ(*r, u) << c.text;
        }
    }
    // Printing gives the lowercase hyphenated form.
    EXPECT_EQ(uuid_to_string(u), "01234567-89ab-cdef-0011-223344556677");
}

TEST(Uuid, RandomVersion4) {
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        Uuid u = new_uuid_v4();
        // The high nibble of byte 6 holds the version (4), and the top two bits of byte 8 hold the
        // variant (binary 10).
        EXPECT_EQ(u[6] >> 4, 4);
        EXPECT_EQ(u[8] >> 6, 2);
        seen.insert(uuid_to_string(u));
    }
    // 1000 distinct strings show that no value repeated within the run.
    EXPECT_EQ(seen.size(), 1000u);
}

TEST(Text, Utf8LossyAndHex) {
    EXPECT_EQ(utf8_lossy("plain/path"), "plain/path");
    // Each invalid byte becomes U+FFFD (EF BF BD) and the valid bytes around it are kept. A
    // multi-byte sequence cut off at the end becomes a single U+FFFD.
    EXPECT_EQ(utf8_lossy("a\xff" "b"), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(utf8_lossy("a\xE2\x82"), "a\xEF\xBF\xBD");  // incomplete at the end
    EXPECT_EQ(utf8_lossy("\xC3\xA9"), "\xC3\xA9");
    const std::uint8_t b[] = {0x00, 0x0a, 0xff};
    // Two lowercase digits per byte, with the leading zero kept.
    EXPECT_EQ(hex_lower(b), "000aff");
}

}  // namespace
}  // namespace vombra
