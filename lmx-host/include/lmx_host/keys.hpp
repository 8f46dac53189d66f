// Keys and the cipher of the security service: AES-256-GCM, in place, with
// a random 96-bit nonce per value, the 16-byte tag and the key id in the
// value's header. The key id and the caller's binding context (for
// libvombra: database, UUID and transaction of the value) are authenticated
// with the bytes. Server-free.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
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
    // line but never shows key material. The storage for every key that
    // the text can hold is reserved before the first is stored, so no key
    // is ever left behind in memory freed by a growing vector.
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

// Largest key file accepted: far more than any key ring needs.
inline constexpr std::size_t kMaxKeyFileBytes = 1 << 20;

// Reads the key file at `path` into `ring`. The file is opened without
// following a symbolic link and checked on the open descriptor: a regular
// file owned by `owner` (the server's user) that no one else may access
// (mode 0600 or 0400). Its text goes through a buffer that is wiped after
// use. On failure returns false with a message for the log (never key
// material) and leaves `ring` empty.
bool load_key_file(const char* path, unsigned owner, KeyRing& ring, std::string& error) noexcept;

using Context = std::span<const unsigned char>;

// In-place encryption with the active key; fills the header. `context` is
// authenticated with the bytes but stored nowhere: decryption needs it too.
bool encrypt(const KeyRing& ring, unsigned char* data, std::uint64_t len, lmx2_crypt_header& header,
             Context context = {}) noexcept;
// In-place decryption; false (and the bytes wiped) on any mismatch,
// including a context other than the one given to encrypt.
bool decrypt(const KeyRing& ring, unsigned char* data, std::uint64_t len, const lmx2_crypt_header& header,
             Context context = {}) noexcept;

// Decryption of a value piece by piece, for callers that never need the
// whole plain value at once (a digest of it). The pieces are plain text
// that is not authenticated until finish() returns true: a caller may only
// use them for a result it withholds otherwise.
class DecryptStream {
public:
    // Null when the header names no key of the ring or is malformed.
    static std::unique_ptr<DecryptStream> begin(const KeyRing& ring, const lmx2_crypt_header& header,
                                                Context context = {}) noexcept;
    ~DecryptStream();
    DecryptStream(const DecryptStream&) = delete;
    DecryptStream& operator=(const DecryptStream&) = delete;
    // Decrypts the next piece in place.
    bool update(unsigned char* data, std::uint64_t len) noexcept;
    // Whether everything given to update() was authentic.
    bool finish() noexcept;

private:
    DecryptStream() noexcept;
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace lmx_host
