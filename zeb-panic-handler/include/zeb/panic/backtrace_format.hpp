// What a backtrace file holds: the fault's origin and the captured frames,
// and the JSON document they are written as. Server-free.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zeb::backtrace {

// The source location of a fault.
struct PanicOrigin {
    std::string file;
    std::uint32_t line = 0;
};

// One function at a frame's address: the outermost is the function that
// owns the code; inlined functions come before it, innermost first.
struct BacktraceSymbol {
    std::optional<std::string> name;  // raw (mangled) bytes as linked
    std::optional<std::uint64_t> addr;
    std::optional<std::string> filename;
    std::optional<std::uint32_t> lineno;
    std::optional<std::uint32_t> colno;
};

struct BacktraceFrame {
    std::uint64_t ip = 0;
    std::uint64_t symbol_address = 0;
    std::optional<std::uint64_t> module_base_address;
    // None when nothing at the address could be resolved.
    std::optional<std::vector<BacktraceSymbol>> symbols;
};

// Innermost frame first.
struct ZebBacktrace {
    std::vector<BacktraceFrame> frames;
};

// The document of a backtrace file: {"origin": ..., "backtrace": {"frames":
// [...]}}, pretty-printed with two-space indentation, members in the order
// of the structures above, absent values as null and symbol names as arrays
// of byte values.
std::string backtrace_document(const ZebBacktrace& bt, const std::optional<PanicOrigin>& origin);

// SQLSTATE in the server's packed six-bit encoding.
constexpr std::int32_t pack_sqlstate(const char (&s)[6]) {
    std::int32_t code = 0;
    for (int i = 4; i >= 0; --i) code = (code << 6) | ((s[i] - '0') & 0x3F);
    return code;
}

// Requests with these codes (failed logins, unknown databases) never write a
// file: anyone can cause them without a session.
constexpr bool sqlstate_writes_backtrace(std::int32_t code) {
    return code != pack_sqlstate("28000") && code != pack_sqlstate("3D000") && code != pack_sqlstate("28P01");
}

// The code every internal fault carries (38000, external routine exception).
inline constexpr std::int32_t kFaultSqlstate = pack_sqlstate("38000");

}  // namespace zeb::backtrace
