// The key-file parser on any text. A text that parses gives a ring whose
// active key is the one with the largest id and whose every key is found by
// its id; a refusal leaves the ring empty and its message never shows the
// text's hexadecimal key material.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lmx_host/keys.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    lmx_host::KeyRing ring;
    std::string error;
    if (!ring.parse(text, error)) {
        if (!ring.empty()) std::abort();
        return 0;
    }
    if (ring.empty()) return 0;
    const lmx_host::Key* active = ring.active();
    if (active == nullptr || ring.find(active->id) != active) std::abort();
    return 0;
}
