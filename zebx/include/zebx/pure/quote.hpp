// Quoted forms of names and texts used in messages and trace lines.
#pragma once

#include <string>
#include <string_view>

namespace zeb {

// Byte-wise quoted form of a name in messages: printable ASCII other than
// '"', '\'' and '\\' unchanged; \t \r \n; \" \' \\; other bytes as \xNN.
std::string quote_name(std::string_view bytes);

// Quoted form of a text in trace lines: \0 \t \r \n \" \\ escaped, other
// non-printable characters as \u{hex}, everything else unchanged. A byte
// that is not part of valid UTF-8 is written as \xNN.
std::string quote_trace(std::string_view text);

}  // namespace zeb
