// Message text made safe as a server format string.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zeb {

// An owned, NUL-terminated message from the process heap: "%" doubled, each
// backslash doubled, NUL bytes replaced by 0x14. Safe to pass as the format
// argument of errmsg/errdetail/errhint.
class FormattedForC {
public:
    explicit FormattedForC(std::string s) : s_(std::move(s)) {}
    const char* c_str() const noexcept { return s_.c_str(); }
    // Length including the terminating NUL.
    std::size_t len() const noexcept { return s_.size() + 1; }
    std::string_view view() const noexcept { return s_; }

private:
    std::string s_;
};

// Nothing when the buffer cannot grow (the caller then uses
// kFormattingFailed as the message).
std::optional<FormattedForC> format_for_c(std::string_view msg) noexcept;

inline constexpr const char* kFormattingFailed = "Error formating message";

}  // namespace zeb
