// The vombra datum: the fixed 72-byte reference that a table row holds for
// one value, its destination variant and their text forms. Server-free.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vombra {

using Uuid = std::array<std::uint8_t, 16>;

// The host security service's header of an encrypted value.
struct FullCryptHeader {
    std::uint8_t nonce[16];
    std::uint8_t tag[16];
    std::uint64_t key_id;
};
static_assert(sizeof(FullCryptHeader) == 40);

inline constexpr std::uint32_t kDestUnimplemented = 0;
inline constexpr std::uint32_t kDestFileSystem = 1;

// Where the bytes of a value live: tag 1 = FileSystem with its crypt header,
// tag 0 = Unimplemented. Exactly 48 bytes, as stored in rows.
struct VbDest {
    std::uint32_t tag;
    std::uint32_t padding;
    FullCryptHeader header;

    bool is_file_system() const noexcept { return tag == kDestFileSystem; }
    bool is_encrypted() const noexcept { return header.key_id != 0; }
};
static_assert(sizeof(VbDest) == 48);

// The datum, little-endian, exactly as it lies in a row.
struct Vombra {
    VbDest dest;
    std::uint64_t tx_min;
    Uuid uuid;

    // A value is stored encrypted exactly when it is FileSystem with a
    // non-zero key id.
    bool needs_decryption() const noexcept { return dest.is_file_system() && dest.is_encrypted(); }
};
static_assert(sizeof(Vombra) == 72);
static_assert(offsetof(Vombra, dest) == 0);
static_assert(offsetof(VbDest, header) == 8);
static_assert(offsetof(Vombra, dest) + offsetof(VbDest, header) + offsetof(FullCryptHeader, key_id) == 40);
static_assert(offsetof(Vombra, tx_min) == 48);
static_assert(offsetof(Vombra, uuid) == 56);

inline constexpr std::size_t kVombraSize = sizeof(Vombra);

// What an encrypted value is bound to: the database it belongs to, its UUID
// and its creating transaction, as the context that the host's security
// service authenticates with the bytes (little-endian database id, the 16
// UUID bytes, little-endian tx_min). Bytes and header copied to another
// value, database or transaction then fail to decrypt.
using ValueBinding = std::array<std::uint8_t, 28>;
ValueBinding value_binding(std::uint32_t dbid, const Uuid& uuid, std::uint64_t tx_min) noexcept;

// Reads a record from memory of any alignment.
Vombra vombra_from_bytes(const void* p) noexcept;
// A new FileSystem record with the given header, transaction and uuid.
Vombra make_file_system_vombra(const FullCryptHeader& header, std::uint64_t tx_min, const Uuid& uuid) noexcept;

// "FullCryptHeader { nonce: [..], tag: [..], key_id: N }"
std::string header_text(const FullCryptHeader& h);
// "FileSystem(encrypted: true, <header>)" or "Unimplemented"
std::string dest_text(const VbDest& d);
// The record's log form.
std::string vombra_text(const Vombra& v);
// The record as traces print it: "{ uuid:<uuid> }". Traces reach any
// client that raises client_min_messages, so they show no more than the
// UUID: never the creating transaction or the encryption header, which
// together with it would make a reference that binary input accepts.
std::string vombra_trace_text(const Vombra& v);
// Bytes as "[1, 2, 3]".
std::string bytes_list_text(std::span<const std::uint8_t> bytes);

// Hyphenated lower-case form.
std::string uuid_to_string(const Uuid& u);
// Any standard text form: 32 hexadecimal digits, hyphenated, braced
// hyphenated or "urn:uuid:" hyphenated; digits of either case.
std::optional<Uuid> parse_uuid(std::string_view text) noexcept;
// A random version-4 UUID from the system's cryptographic generator.
Uuid new_uuid_v4();
// Lower-case hexadecimal, two digits per byte.
std::string hex_lower(std::span<const std::uint8_t> bytes);
// Text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace vombra
