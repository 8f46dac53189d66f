#include "lmx_host/keys.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace lmx_host {
namespace {

const char* kKeyA = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
const char* kKeyB = "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100";

KeyRing ring_of(const std::string& text) {
    KeyRing r;
    std::string err;
    EXPECT_TRUE(r.parse(text, err)) << err;
    return r;
}

TEST(KeyFile, Parse) {
    KeyRing r = ring_of(std::string("# keys\n\n1:") + kKeyA + "\n  7 : " + kKeyB + "  \r\n");
    EXPECT_EQ(r.size(), 2u);
    ASSERT_NE(r.active(), nullptr);
    EXPECT_EQ(r.active()->id, 7u);
    EXPECT_NE(r.find(1), nullptr);
    EXPECT_EQ(r.find(2), nullptr);

    struct Case {
        std::string text;
        const char* error;
    } bad[] = {
        {"", "no key found"},
        {"# only a comment\n", "no key found"},
        {std::string("0:") + kKeyA, "line 1: the key id must be a decimal number from 1 to 18446744073709551615"},
        {std::string("x:") + kKeyA, "line 1: the key id must be a decimal number from 1 to 18446744073709551615"},
        {std::string("18446744073709551616:") + kKeyA,
         "line 1: the key id must be a decimal number from 1 to 18446744073709551615"},
        {"\n1:00112233", "line 2: the key must be 64 hexadecimal digits (256 bits)"},
        {std::string("1:") + kKeyA + "0", "line 1: the key must be 64 hexadecimal digits (256 bits)"},
        {std::string(kKeyA), "line 1: expected <key id>:<64 hexadecimal digits>"},
        {std::string("3:") + kKeyA + "\n3:" + kKeyB, "line 2: key id 3 appears twice"},
    };
    for (const auto& c : bad) {
        KeyRing k;
        std::string err;
        EXPECT_FALSE(k.parse(c.text, err));
        EXPECT_EQ(err, c.error);
        EXPECT_TRUE(k.empty());
        // Errors never carry key material.
        EXPECT_EQ(err.find("00112233"), std::string::npos);
    }
}

TEST(Cipher, RoundTripKeepsLengthAndAuthenticates) {
    KeyRing r = ring_of(std::string("1:") + kKeyA + "\n2:" + kKeyB + "\n");
    for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{4096}, std::size_t{1 << 20}}) {
        std::vector<unsigned char> plain(n);
        for (std::size_t i = 0; i < n; ++i) plain[i] = static_cast<unsigned char>(i * 31 + 7);
        std::vector<unsigned char> buf = plain;
        lmx2_crypt_header h{};
        ASSERT_TRUE(encrypt(r, buf.data(), buf.size(), h));
        EXPECT_EQ(h.key_id, 2u);
        if (n > 16) {
            EXPECT_NE(buf, plain);
        }
        std::vector<unsigned char> copy = buf;
        ASSERT_TRUE(decrypt(r, copy.data(), copy.size(), h));
        EXPECT_EQ(copy, plain);

        // Tampering with the bytes, the tag, the nonce or the key id fails
        // and leaves no plain text behind.
        if (n > 0) {
            copy = buf;
            copy[n / 2] ^= 1;
            EXPECT_FALSE(decrypt(r, copy.data(), copy.size(), h));
            EXPECT_NE(copy, plain);
        }
        lmx2_crypt_header t = h;
        t.tag[0] ^= 0x80;
        copy = buf;
        EXPECT_FALSE(decrypt(r, copy.data(), copy.size(), t));
        t = h;
        t.nonce[0] ^= 1;
        copy = buf;
        EXPECT_FALSE(decrypt(r, copy.data(), copy.size(), t));
        t = h;
        t.nonce[15] = 1;  // outside the 96-bit nonce
        copy = buf;
        EXPECT_FALSE(decrypt(r, copy.data(), copy.size(), t));
        t = h;
        t.key_id = 1;  // another existing key
        copy = buf;
        EXPECT_FALSE(decrypt(r, copy.data(), copy.size(), t));
        t.key_id = 9;  // unknown key
        EXPECT_FALSE(decrypt(r, copy.data(), copy.size(), t));
    }
}

TEST(Cipher, WrongKeyRingAndFreshNonces) {
    KeyRing a = ring_of(std::string("1:") + kKeyA);
    KeyRing b = ring_of(std::string("1:") + kKeyB);
    unsigned char x[32] = {1, 2, 3};
    unsigned char y[32] = {1, 2, 3};
    lmx2_crypt_header hx{}, hy{};
    ASSERT_TRUE(encrypt(a, x, sizeof x, hx));
    ASSERT_TRUE(encrypt(a, y, sizeof y, hy));
    EXPECT_NE(std::memcmp(hx.nonce, hy.nonce, sizeof hx.nonce), 0);
    EXPECT_NE(std::memcmp(x, y, sizeof x), 0);
    EXPECT_FALSE(decrypt(b, x, sizeof x, hx));
    KeyRing none;
    lmx2_crypt_header hz{};
    EXPECT_FALSE(encrypt(none, y, sizeof y, hz));
}

}  // namespace
}  // namespace lmx_host
