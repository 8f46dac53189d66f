// Key ring and AES-256-GCM of the security service, on OpenSSL's libcrypto.
#include "lmx_host/keys.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>

namespace lmx_host {

KeyRing::KeyRing(KeyRing&& o) noexcept : keys_(std::move(o.keys_)) { o.keys_.clear(); }

KeyRing& KeyRing::operator=(KeyRing&& o) noexcept {
    if (this != &o) {
        clear();
        keys_ = std::move(o.keys_);
        o.keys_.clear();
    }
    return *this;
}

KeyRing::~KeyRing() { clear(); }

void KeyRing::clear() noexcept {
    if (!keys_.empty()) OPENSSL_cleanse(keys_.data(), keys_.size() * sizeof(Key));
    keys_.clear();
}

namespace {

int hex_value(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

}  // namespace

bool KeyRing::parse(std::string_view text, std::string& error) {
    clear();
    std::size_t line_no = 0;
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        std::string_view line = trim(text.substr(0, nl));
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        ++line_no;
        if (line.empty() || line.front() == '#') continue;
        const std::size_t colon = line.find(':');
        const std::string where = "line " + std::to_string(line_no);
        if (colon == std::string_view::npos) {
            error = where + ": expected <key id>:<64 hexadecimal digits>";
            clear();
            return false;
        }
        std::string_view id_text = trim(line.substr(0, colon));
        std::string_view hex = trim(line.substr(colon + 1));
        std::uint64_t id = 0;
        bool id_ok = !id_text.empty() && id_text.size() <= 20;
        for (char c : id_text) {
            if (c < '0' || c > '9') {
                id_ok = false;
                break;
            }
            const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
            if (id > (UINT64_MAX - d) / 10) {
                id_ok = false;
                break;
            }
            id = id * 10 + d;
        }
        if (!id_ok || id == 0) {
            error = where + ": the key id must be a decimal number from 1 to 18446744073709551615";
            clear();
            return false;
        }
        Key k{};
        k.id = id;
        bool hex_ok = hex.size() == 2 * kKeyBytes;
        for (std::size_t i = 0; hex_ok && i < kKeyBytes; ++i) {
            const int hi = hex_value(hex[2 * i]), lo = hex_value(hex[2 * i + 1]);
            if (hi < 0 || lo < 0) hex_ok = false;
            else k.bytes[i] = static_cast<unsigned char>(hi << 4 | lo);
        }
        if (!hex_ok) {
            OPENSSL_cleanse(&k, sizeof k);
            error = where + ": the key must be 64 hexadecimal digits (256 bits)";
            clear();
            return false;
        }
        if (find(id) != nullptr) {
            OPENSSL_cleanse(&k, sizeof k);
            error = where + ": key id " + std::to_string(id) + " appears twice";
            clear();
            return false;
        }
        keys_.push_back(k);
        OPENSSL_cleanse(&k, sizeof k);
    }
    if (keys_.empty()) {
        error = "no key found";
        return false;
    }
    return true;
}

const Key* KeyRing::active() const noexcept {
    const Key* best = nullptr;
    for (const auto& k : keys_)
        if (best == nullptr || k.id > best->id) best = &k;
    return best;
}

const Key* KeyRing::find(std::uint64_t id) const noexcept {
    for (const auto& k : keys_)
        if (k.id == id) return &k;
    return nullptr;
}

namespace {

struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const noexcept { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// The key id is authenticated with the bytes, so a header moved to another
// key cannot pass.
void aad_of(std::uint64_t key_id, unsigned char out[8]) noexcept {
    for (int i = 0; i < 8; ++i) out[i] = static_cast<unsigned char>(key_id >> (8 * i));
}

// EVP updates take an int length: large values go through in slices.
bool update_in_place(EVP_CIPHER_CTX* ctx, unsigned char* data, std::uint64_t len, bool enc) noexcept {
    constexpr std::uint64_t kSlice = 1u << 30;
    while (len > 0) {
        const int n = static_cast<int>(std::min(len, kSlice));
        int out = 0;
        const int rc = enc ? EVP_EncryptUpdate(ctx, data, &out, data, n) : EVP_DecryptUpdate(ctx, data, &out, data, n);
        if (rc != 1 || out != n) return false;
        data += n;
        len -= static_cast<std::uint64_t>(n);
    }
    return true;
}

}  // namespace

bool encrypt(const KeyRing& ring, unsigned char* data, std::uint64_t len, lmx2_crypt_header& header) noexcept {
    const Key* key = ring.active();
    if (key == nullptr || (data == nullptr && len != 0)) return false;
    lmx2_crypt_header h{};
    if (RAND_bytes(h.nonce, static_cast<int>(kNonceBytes)) != 1) return false;
    h.key_id = key->id;
    Ctx ctx(EVP_CIPHER_CTX_new());
    unsigned char aad[8];
    aad_of(h.key_id, aad);
    int out = 0;
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceBytes), nullptr) != 1 ||
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key->bytes, h.nonce) != 1 ||
        EVP_EncryptUpdate(ctx.get(), nullptr, &out, aad, sizeof aad) != 1 ||
        !update_in_place(ctx.get(), data, len, true) || EVP_EncryptFinal_ex(ctx.get(), data + len, &out) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, sizeof h.tag, h.tag) != 1) {
        if (len != 0) OPENSSL_cleanse(data, len);
        return false;
    }
    header = h;
    return true;
}

bool decrypt(const KeyRing& ring, unsigned char* data, std::uint64_t len, const lmx2_crypt_header& header) noexcept {
    const Key* key = ring.find(header.key_id);
    if (key == nullptr || header.key_id == 0 || (data == nullptr && len != 0)) return false;
    for (std::size_t i = kNonceBytes; i < sizeof header.nonce; ++i)
        if (header.nonce[i] != 0) return false;
    Ctx ctx(EVP_CIPHER_CTX_new());
    unsigned char aad[8];
    aad_of(header.key_id, aad);
    unsigned char tag[16];
    std::memcpy(tag, header.tag, sizeof tag);
    int out = 0;
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceBytes), nullptr) != 1 ||
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key->bytes, header.nonce) != 1 ||
        EVP_DecryptUpdate(ctx.get(), nullptr, &out, aad, sizeof aad) != 1 ||
        !update_in_place(ctx.get(), data, len, false) ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, sizeof tag, tag) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), data + len, &out) != 1) {
        // Never leave unauthenticated plain text behind.
        if (len != 0) OPENSSL_cleanse(data, len);
        return false;
    }
    return true;
}

}  // namespace lmx_host
