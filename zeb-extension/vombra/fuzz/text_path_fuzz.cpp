// vombra's text and path parsing on any bytes: UUID text forms, setting
// values, and the inverse of the value file layout. The input is split at
// NUL bytes into a UUID text, a path under the database directory, and the
// texts of the settings.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "vombra/filesystem.hpp"
#include "vombra/vombra_config.hpp"
#include "vombra/vombra_types.hpp"

namespace {

std::vector<std::string_view> pieces(std::string_view input) {
    std::vector<std::string_view> out;
    while (out.size() < 8) {
        const std::size_t nul = input.find('\0');
        out.push_back(input.substr(0, nul));
        if (nul == std::string_view::npos) break;
        input.remove_prefix(nul + 1);
    }
    out.resize(8);
    return out;
}

// A parsed UUID prints and parses back the same, and the file of a value
// leads back to its UUID.
void check_uuid(std::string_view text) {
    const auto uuid = vombra::parse_uuid(text);
    if (!uuid) return;
    if (vombra::parse_uuid(vombra::uuid_to_string(*uuid)) != uuid) std::abort();
    const vombra::fs::path root = "/srv/vombra";
    const std::uint32_t dbid = text.size() * 977u;
    const vombra::fs::path file = vombra::build_file_path(vombra::build_dir_path(root, dbid, *uuid), *uuid, text.size());
    if (vombra::back_build_file_path(vombra::build_dir_path_dbroot(root, dbid), file, {}) != *uuid) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::string_view> p = pieces(std::string_view(reinterpret_cast<const char*>(data), size));
    check_uuid(p[0]);

    // Any path under the database directory gives a UUID or the nil one.
    const std::string root = "/srv/vombra/16384";
    (void)vombra::back_build_file_path(root, root + std::string(p[1]), [](const std::string&) {});

    (void)vombra::parse_flag(p[2]);
    (void)vombra::parse_i32(p[2]);
    // The settings, in the order they are asked for, take the pieces 3 on.
    std::size_t asked = 0;
    const auto params = vombra::build_filesystem_params(
        [&](const char*) { return std::string(p[3 + asked++ % 5]); });
    if (params) (void)vombra::params_debug_text(*params);
    (void)vombra::utf8_lossy(p[1]);
    return 0;
}
