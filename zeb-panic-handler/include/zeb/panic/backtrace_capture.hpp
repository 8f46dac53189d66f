// Capture of the calling thread's stack with every address resolved to its
// module, symbol, source file and line (functions inlined at an address
// included). Server-free; call it only from the backend's own thread when
// inside a server.
#pragma once

#include <cstddef>

#include "zeb/panic/backtrace_format.hpp"

namespace zeb::backtrace {

// The calling thread's frames, innermost first, leaving out this function's
// own frame and `skip` more. At most 256 frames.
ZebBacktrace capture_backtrace(std::size_t skip = 0);

}  // namespace zeb::backtrace
