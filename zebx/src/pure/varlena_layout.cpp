/*
 * Reads and writes values that carry a varlena length header, and maps this module's error kinds
 * to SQLSTATE codes and messages. decode classifies a header by its low bits and returns the
 * payload pointer and length. total_size_for checks a payload length against kMaxTotalSize and
 * returns the size a caller must allocate. write_4b then writes a four-byte header followed by the
 * payload.
 */
#include "zebx/pure/varlena_layout.hpp"

#include <cstring>

namespace zeb::varlenas {

// Both allocation kinds share the out-of-memory code. A value outside the listed kinds falls
// through to kNone.
int Error::sqlstate() const noexcept {
    switch (kind_) {
        case Kind::SizeExceedsAcceptable: return zeb::sqlstate::kProgramLimitExceeded;
        case Kind::MemoryAllocationError:
        case Kind::AllocationFailed: return zeb::sqlstate::kOutOfMemory;
        case Kind::InvalidEncodingName: return zeb::sqlstate::kInvalidParameterValue;
        case Kind::NullPointer:
        case Kind::InvalidVarlenaType:
        case Kind::InvalidLayout: return zeb::sqlstate::kExternalRoutineException;
    }
    return zeb::sqlstate::kNone;
}

std::string Error::message() const {
    switch (kind_) {
        case Kind::SizeExceedsAcceptable:
            // Here a_ and b_ hold the requested and allowed sizes. For the layout kinds they hold
            // size and alignment.
            return "The specified size of varlena('" + std::to_string(a_) +
                   "') is greater than the allowed size('" + std::to_string(b_) + "').";
        case Kind::NullPointer: return "NULL pointer was passed to the function.";
        case Kind::MemoryAllocationError: return "Failed to allocate memory for varlena.";
        case Kind::InvalidVarlenaType: return "Invalid varlena type.";
        case Kind::AllocationFailed:
            return "Allocation of Layout { size: " + std::to_string(a_) +
                   ", align: " + std::to_string(b_) + " } failed";
        case Kind::InvalidLayout:
            return "Unable to create layout with size " + std::to_string(a_) + ", align " +
                   std::to_string(b_);
        case Kind::InvalidEncodingName: return "Invalid encoding name of " + text_;
    }
    return "Invalid varlena type.";
}

zeb::Result<Decoded, Error> decode(const void* p) {
    if (p == nullptr) return fail(Error::null_pointer());
    const auto* b = static_cast<const std::uint8_t*>(p);
    // Low bits 00 mark a four-byte header, read with memcpy because p may be unaligned. The word
    // shifted right by two is the total length including the header, so a word of 0x28 gives a
    // total of 10 and a payload of 6.
    if ((b[0] & 0x03) == 0x00) {
        std::uint32_t w;
        std::memcpy(&w, b, 4);
        std::size_t total = w >> 2;
        // A total below 4 could not even hold the header.
        if (total < 4) return fail(Error::invalid_type());
        return Decoded{HeaderKind::FourByte, b + 4, total - 4};
    }
    // Low bit 1 marks a one-byte header whose upper seven bits hold the total. For example, 0x0b
    // gives a total of 5, with 4 payload bytes at b+1. A total of 0 yields an empty payload rather
    // than wrapping.
    if ((b[0] & 0x01) == 0x01) {
        std::size_t total = b[0] >> 1;
        return Decoded{HeaderKind::OneByte, b + 1, total == 0 ? 0 : total - 1};
    }
    // Low bits 10 are rejected as an invalid type.
    return fail(Error::invalid_type());
}

zeb::Result<std::size_t, Error> total_size_for(std::size_t payload_len) {
    // Comparing against the limit minus the header keeps payload_len + header from overflowing.
    // The reported size saturates at SIZE_MAX when adding 4 would wrap.
    if (payload_len > kMaxTotalSize - kHeader4B)
        return fail(Error::size_exceeds(payload_len > SIZE_MAX - 4 ? SIZE_MAX : payload_len + 4));
    return payload_len + kHeader4B;
}

void write_4b(void* out, std::span<const std::uint8_t> payload) {
    // out must hold payload.size() + 4 bytes, the size total_size_for returns.
    std::uint32_t w = header_word_4b(payload.size() + 4);
    std::memcpy(out, &w, 4);
    // An empty payload skips memcpy, whose source pointer may be null in that case.
    if (!payload.empty()) std::memcpy(static_cast<std::uint8_t*>(out) + 4, payload.data(), payload.size());
}

}  // namespace zeb::varlenas
