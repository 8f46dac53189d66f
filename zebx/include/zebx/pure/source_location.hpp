// Where in the source a fault was raised. std::source_location where the
// standard library offers it (g++); Debian's clang 14 lacks the builtin that
// libstdc++'s needs, so there the same members are filled by the builtins
// clang does have. Either way a default argument `SourceLocation::current()`
// names the caller's position.
#pragma once

#include <version>

#if defined(__cpp_lib_source_location)
#include <source_location>

namespace zeb {
using SourceLocation = std::source_location;
}  // namespace zeb

#else
#include <cstdint>

namespace zeb {

class SourceLocation {
public:
    constexpr SourceLocation() noexcept = default;

    static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                            const char* function = __builtin_FUNCTION(),
                                            std::uint_least32_t line = __builtin_LINE(),
                                            std::uint_least32_t column = __builtin_COLUMN()) noexcept {
        SourceLocation l;
        l.file_ = file;
        l.function_ = function;
        l.line_ = line;
        l.column_ = column;
        return l;
    }

    constexpr const char* file_name() const noexcept { return file_; }
    constexpr const char* function_name() const noexcept { return function_; }
    constexpr std::uint_least32_t line() const noexcept { return line_; }
    constexpr std::uint_least32_t column() const noexcept { return column_; }

private:
    const char* file_ = "";
    const char* function_ = "";
    std::uint_least32_t line_ = 0;
    std::uint_least32_t column_ = 0;
};

}  // namespace zeb
#endif
