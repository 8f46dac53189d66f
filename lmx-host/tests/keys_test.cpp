/*
 * Google Test cases for the key ring, the cipher and the key file loader. Parse cases check the
 * accepted layouts and each refusal's exact message, and that a refusal leaves the ring empty.
 * Cipher cases encrypt and decrypt in place, then alter bytes, tag, nonce, key id or binding
 * context and expect each to be refused. Streamed decryption is compared with whole decryption
 * over several piece sizes. Key file cases write real files in a temporary directory to test the
 * link, permission, ownership, size and content refusals.
 */
#include "lmx_host/keys.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace lmx_host {
namespace {

// Two distinct 64-digit test keys. The first eight digits of kKeyA are what the check on error
// texts searches for.
const char* kKeyA = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
const char* kKeyB = "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100";

// Parse failures are reported with EXPECT, not ASSERT, so the test goes on with whatever ring
// parse left.
KeyRing ring_of(const std::string& text) {
    KeyRing r;
    std::string err;
    EXPECT_TRUE(r.parse(text, err)) << err;
    return r;
}

TEST(KeyFile, Parse) {
    // Covers a comment, a blank line, spaces around the id and colon, trailing spaces and a CR. Id
    // 7 is the larger, so it is the active key.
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
        // A failed parse keeps no keys, not even those from earlier lines.
        EXPECT_TRUE(k.empty());
        // Errors never carry key material.
        EXPECT_EQ(err.find("00112233"), std::string::npos);
    }
}

TEST(Cipher, RoundTripKeepsLengthAndAuthenticates) {
    KeyRing r = ring_of(std::string("1:") + kKeyA + "\n2:" + kKeyB + "\n");
    // Sizes 0, 1, 4 KiB and 1 MiB. The header's key id must be 2, the larger id.
    for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{4096}, std::size_t{1 << 20}}) {
        std::vector<unsigned char> plain(n);
        for (std::size_t i = 0; i < n; ++i) plain[i] = static_cast<unsigned char>(i * 31 + 7);
        std::vector<unsigned char> buf = plain;
        lmx2_crypt_header h{};
        ASSERT_TRUE(encrypt(r, buf.data(), buf.size(), h));
        EXPECT_EQ(h.key_id, 2u);
        // Cipher text can equal plain text by chance with probability 256^-n, so inequality is
        // checked only for n > 16.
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
            // The failed decrypt wiped the buffer, so no plain text remains in it.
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
        // Encrypt leaves nonce bytes 12 to 15 zero, and begin refuses anything else.
        t.nonce[15] = 1;  // outside the 96-bit nonce
        copy = buf;
        EXPECT_FALSE(decrypt(r, copy.data(), copy.size(), t));
        t = h;
        // This changes both the key used and the id in the associated data, so the tag no longer
        // matches.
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
    // Identical inputs encrypted twice must differ through fresh nonces. Ring b reuses id 1 with
    // another key, so decrypting with it fails.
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

// The binding context is authenticated: the bytes and header of one value
// do not decrypt as another's (another UUID, database or transaction), nor
// without a context, nor does an unbound value decrypt with one.
TEST(Cipher, ContextIsAuthenticated) {
    KeyRing r = ring_of(std::string("1:") + kKeyA);
    // ctx_b differs only in its last byte, and the shorter case drops that byte: any change to the
    // context must fail.
    const unsigned char ctx_a[28] = {1, 0, 0, 0, 0xaa};
    unsigned char ctx_b[28];
    std::memcpy(ctx_b, ctx_a, sizeof ctx_b);
    ctx_b[27] = 1;
    const std::vector<unsigned char> plain = {'v', 'a', 'l', 'u', 'e'};
    std::vector<unsigned char> buf = plain;
    lmx2_crypt_header h{};
    ASSERT_TRUE(encrypt(r, buf.data(), buf.size(), h, Context(ctx_a)));
    const std::vector<unsigned char> sealed = buf;
    struct Case {
        const char* what;
        Context ctx;
        bool ok;
    } cases[] = {
        {"same context", Context(ctx_a), true},
        {"other context", Context(ctx_b), false},
        {"shorter context", Context(ctx_a, 27), false},
        {"no context", Context(), false},
    };
    for (const auto& c : cases) {
        buf = sealed;
        EXPECT_EQ(decrypt(r, buf.data(), buf.size(), h, c.ctx), c.ok) << c.what;
        // On failure the bytes are wiped, so they never equal the plain text.
        EXPECT_EQ(buf == plain, c.ok) << c.what;
    }
    lmx2_crypt_header u{};
    buf = plain;
    ASSERT_TRUE(encrypt(r, buf.data(), buf.size(), u));
    // A value sealed without a context is refused when one is given at decryption.
    EXPECT_FALSE(decrypt(r, buf.data(), buf.size(), u, Context(ctx_a)));
}

// Piece by piece, the same plain text and the same verdict as whole.
TEST(Cipher, StreamedDecryption) {
    KeyRing r = ring_of(std::string("1:") + kKeyA);
    const unsigned char ctx[28] = {9, 8, 7};
    std::vector<unsigned char> plain(100000);
    for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<unsigned char>(i * 13);
    std::vector<unsigned char> sealed = plain;
    lmx2_crypt_header h{};
    ASSERT_TRUE(encrypt(r, sealed.data(), sealed.size(), h, Context(ctx)));
    // Pieces of 1 byte (100000 updates), 4 KiB, 64 KiB and the whole value must all give the same
    // plain text.
    for (std::size_t piece : {std::size_t{1}, std::size_t{4096}, std::size_t{65536}, plain.size()}) {
        std::vector<unsigned char> buf = sealed;
        auto s = DecryptStream::begin(r, h, Context(ctx));
        ASSERT_TRUE(s);
        for (std::size_t at = 0; at < buf.size(); at += piece)
            ASSERT_TRUE(s->update(buf.data() + at, std::min(piece, buf.size() - at)));
        EXPECT_TRUE(s->finish());
        EXPECT_EQ(buf, plain);
    }
    struct Case {
        const char* what;
        std::size_t flip;  // byte of the cipher text to change, or npos
        Context context;
    } bad[] = {
        {"tampered byte", 77777, Context(ctx)},
        {"other context", std::string::npos, Context(ctx, 27)},
    };
    for (const auto& c : bad) {
        std::vector<unsigned char> buf = sealed;
        if (c.flip != std::string::npos) buf[c.flip] ^= 1;
        auto s = DecryptStream::begin(r, h, c.context);
        ASSERT_TRUE(s);
        // update() succeeds on tampered data; only finish() detects the change, which is why the
        // pieces are unauthenticated until then.
        ASSERT_TRUE(s->update(buf.data(), buf.size()));
        EXPECT_FALSE(s->finish()) << c.what;
    }
    // An unknown key id, 5 here, makes begin return null.
    lmx2_crypt_header unknown = h;
    unknown.key_id = 5;
    EXPECT_FALSE(DecryptStream::begin(r, unknown, Context(ctx)));
}

class KeyFileOnDisk : public ::testing::Test {
protected:
    // Each test gets its own mkdtemp directory, removed with its contents in TearDown.
    void SetUp() override {
        char tmpl[] = "/tmp/lmx_keys_test_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    // The file is written first, then chmod sets the exact mode; chmod is not subject to the
    // umask.
    std::string write(const std::string& name, const std::string& text, mode_t mode) {
        const std::string p = dir_ + "/" + name;
        std::ofstream(p) << text;
        ::chmod(p.c_str(), mode);
        return p;
    }
    std::string dir_;
    // The effective uid, so the files the test writes are owned by me_.
    const unsigned me_ = static_cast<unsigned>(::geteuid());
};

TEST_F(KeyFileOnDisk, LoadsAnOwnerOnlyRegularFile) {
    const std::string text = std::string("1:") + kKeyA + "\n2:" + kKeyB + "\n";
    for (mode_t mode : {0600, 0400}) {
        KeyRing r;
        std::string err;
        // File names carry the mode in decimal: 0600 gives keys384 and 0400 gives keys256.
        const std::string p = write("keys" + std::to_string(mode), text, mode);
        ASSERT_TRUE(load_key_file(p.c_str(), me_, r, err)) << err;
        EXPECT_EQ(r.size(), 2u);
    }
}

// The link points at a valid file, so only O_NOFOLLOW refuses it. The expected errno texts are
// those of the system's strerror. The oversize file would parse as comment lines, but the size
// check comes first.
TEST_F(KeyFileOnDisk, Refusals) {
    const std::string text = std::string("1:") + kKeyA + "\n";
    const std::string good = write("good", text, 0600);
    const std::string link = dir_ + "/link";
    std::filesystem::create_symlink(good, link);
    std::filesystem::create_directory(dir_ + "/dir");
    const std::string q = "\"";
    struct Case {
        std::string path;
        unsigned owner;
        std::string error;
    } cases[] = {
        {link, me_, "could not open key file " + q + link + q + ": Too many levels of symbolic links"},
        {dir_ + "/none", me_, "could not open key file " + q + dir_ + "/none" + q + ": No such file or directory"},
        {dir_ + "/dir", me_, "key file " + q + dir_ + "/dir" + q + " is not a regular file"},
        {write("group", text, 0640), me_,
         "key file " + q + dir_ + "/group" + q + " has group or world access; it must be readable by its owner only (0600)"},
        {write("world", text, 0604), me_,
         "key file " + q + dir_ + "/world" + q + " has group or world access; it must be readable by its owner only (0600)"},
        {good, me_ + 1,
         "key file " + q + good + q + " is owned by user id " + std::to_string(me_) + ", not by the server's user (" +
             std::to_string(me_ + 1) + ")"},
        {write("bad", "1:0011\n", 0600), me_,
         "invalid key file " + q + dir_ + "/bad" + q + ": line 1: the key must be 64 hexadecimal digits (256 bits)"},
        {write("big", std::string(kMaxKeyFileBytes + 1, '#'), 0600), me_,
         "key file " + q + dir_ + "/big" + q + " is larger than " + std::to_string(kMaxKeyFileBytes) + " bytes"},
    };
    for (const auto& c : cases) {
        KeyRing r = ring_of(text);  // a failed load leaves the ring empty
        std::string err;
        EXPECT_FALSE(load_key_file(c.path.c_str(), c.owner, r, err)) << c.path;
        EXPECT_EQ(err, c.error);
        EXPECT_TRUE(r.empty());
    }
}

}  // namespace
}  // namespace lmx_host
