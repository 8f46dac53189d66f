// The server's variable-length value layout (little-endian), server-free so
// that it can be unit-tested.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "zebx/pure/error.hpp"
#include "zebx/pure/result.hpp"

namespace zeb::varlenas {

// The largest total size (header included) the server allocates: 2^30 - 1.
inline constexpr std::size_t kMaxTotalSize = 1073741823;
inline constexpr std::size_t kHeader4B = 4;
inline constexpr std::size_t kMaxPayload = kMaxTotalSize - kHeader4B;

struct Layout {
    std::size_t size;
    std::size_t align;
};

class Error final : public zeb::Error {
public:
    enum class Kind {
        SizeExceedsAcceptable,
        NullPointer,
        MemoryAllocationError,
        InvalidVarlenaType,
        AllocationFailed,
        InvalidLayout,
        InvalidEncodingName,
    };
    static Error size_exceeds(std::size_t specified, std::size_t allowed = kMaxTotalSize) {
        Error e(Kind::SizeExceedsAcceptable);
        e.a_ = specified;
        e.b_ = allowed;
        return e;
    }
    static Error null_pointer() { return Error(Kind::NullPointer); }
    static Error memory_allocation() { return Error(Kind::MemoryAllocationError); }
    static Error invalid_type() { return Error(Kind::InvalidVarlenaType); }
    static Error allocation_failed(Layout l) {
        Error e(Kind::AllocationFailed);
        e.a_ = l.size;
        e.b_ = l.align;
        return e;
    }
    static Error invalid_layout(Layout l) {
        Error e(Kind::InvalidLayout);
        e.a_ = l.size;
        e.b_ = l.align;
        return e;
    }
    static Error invalid_encoding(std::string name) {
        Error e(Kind::InvalidEncodingName);
        e.text_ = std::move(name);
        return e;
    }
    Kind kind() const noexcept { return kind_; }
    std::string message() const override;
    // Too large: 54000 as the server's own size limits; no memory: 53200.
    int sqlstate() const noexcept override;

private:
    explicit Error(Kind k) : kind_(k) {}
    Kind kind_;
    std::size_t a_ = 0, b_ = 0;
    std::string text_;
};

enum class HeaderKind { FourByte, OneByte };

struct Decoded {
    HeaderKind kind;
    const std::uint8_t* payload;
    std::size_t len;
};

// Decodes the header at `p`: low bits 00 → 4-byte header, low bit 1 →
// 1-byte header, 10 (compressed in line) → InvalidVarlenaType.
zeb::Result<Decoded, Error> decode(const void* p);

// The 32-bit header word of an uncompressed 4-byte-header value.
inline std::uint32_t header_word_4b(std::size_t total) {
    return static_cast<std::uint32_t>(total) << 2;
}

// Total size for a payload, or SizeExceedsAcceptable.
zeb::Result<std::size_t, Error> total_size_for(std::size_t payload_len);

// Writes header and payload into `out`, which holds payload.size() + 4 bytes.
void write_4b(void* out, std::span<const std::uint8_t> payload);

}  // namespace zeb::varlenas
