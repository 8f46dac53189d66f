// Strict UTF-8 validation with the framework's error texts.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "zebx/pure/error.hpp"

namespace zeb {

class Utf8Error final : public Error {
public:
    // error_len: length of the invalid sequence, or nothing when the input
    // ended inside an incomplete sequence.
    Utf8Error(std::size_t valid_up_to, std::optional<std::size_t> error_len)
        : valid_up_to_(valid_up_to), error_len_(error_len) {}
    std::size_t valid_up_to() const noexcept { return valid_up_to_; }
    std::optional<std::size_t> error_len() const noexcept { return error_len_; }
    // "invalid utf-8 sequence of {n} bytes from index {i}" or
    // "incomplete utf-8 byte sequence from index {i}"
    std::string message() const override;
    int sqlstate() const noexcept override { return sqlstate::kCharacterNotInRepertoire; }

private:
    std::size_t valid_up_to_;
    std::optional<std::size_t> error_len_;
};

// Nothing when `bytes` is valid UTF-8, else the first error.
std::optional<Utf8Error> check_utf8(std::string_view bytes) noexcept;

}  // namespace zeb
