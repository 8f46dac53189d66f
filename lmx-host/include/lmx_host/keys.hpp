// Keys and the cipher of the security service: AES-256-GCM, in place, with
// a random 96-bit nonce per value, the 16-byte tag and the key id in the
// value's header. Server-free.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lmx_host/lmx2.h"

namespace lmx_host {

inline constexpr std::size_t kKeyBytes = 32;
inline constexpr std::size_t kNonceBytes = 12;

struct Key {
    std::uint64_t id;
    unsigned char bytes[kKeyBytes];
};

// The key ring; key material is wiped when it goes away.
class KeyRing {
public:
    KeyRing() = default;
    KeyRing(const KeyRing&) = delete;
    KeyRing& operator=(const KeyRing&) = delete;
    KeyRing(KeyRing&& o) noexcept;
    KeyRing& operator=(KeyRing&& o) noexcept;
    ~KeyRing();

    // Parses a key file's text: one key per line as "<id>:<64 hex digits>",
    // id a decimal number from 1; blank lines and lines starting with '#'
    // are ignored. On failure returns false and a message that names the
    // line but never shows key material.
    bool parse(std::string_view text, std::string& error);
    void clear() noexcept;
    bool empty() const noexcept { return keys_.empty(); }
    std::size_t size() const noexcept { return keys_.size(); }
    // The key that encrypts new values: the one with the largest id.
    const Key* active() const noexcept;
    const Key* find(std::uint64_t id) const noexcept;

private:
    std::vector<Key> keys_;
};

// In-place encryption with the active key; fills the header.
bool encrypt(const KeyRing& ring, unsigned char* data, std::uint64_t len, lmx2_crypt_header& header) noexcept;
// In-place decryption; false (and the bytes wiped) on any mismatch.
bool decrypt(const KeyRing& ring, unsigned char* data, std::uint64_t len, const lmx2_crypt_header& header) noexcept;

}  // namespace lmx_host
