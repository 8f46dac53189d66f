// Settings of libvombra: read once per server process with the server's
// configuration lookup into FILESYSTEM_PARAMS.
#include "zebx/bindings/pg.hpp"

extern "C" {
#include "utils/guc.h"
}

#include <cstring>

#include "vombra/server.hpp"
#include "zebx/bindings/guard.hpp"
#include "zebx/bindings/report.hpp"
#include "zebx/pure/panic.hpp"
#include "zebx/pure/quote.hpp"

namespace vombra {

namespace {

constexpr const char* kComponent = "vombra::vombra_config";

// The per-process cell. Each server process uses it from its one thread
// only; the flag catches a re-entrant use, which would be a fault.
struct ParamsCell {
    std::optional<FilesystemParams> value;
    bool taken = false;
};
thread_local ParamsCell FILESYSTEM_PARAMS;

struct CellTake {
    ParamsCell& cell;
    explicit CellTake(ParamsCell& c) : cell(c) {
        if (cell.taken) zeb::panic("FILESYSTEM_PARAMS is already taken");
        cell.taken = true;
    }
    ~CellTake() { cell.taken = false; }
};

}  // namespace

bool trace_on() noexcept { return message_level_is_interesting(DEBUG3); }

std::string get_config_option(const char* name) {
    VOMBRA_TRACE(kComponent, "get_config_option entered");
    if (name == nullptr) return {};
    VOMBRA_TRACE(kComponent, "get_config_option: name: " + zeb::quote_trace(name));
    const char* raw = zeb::pg_guard([&] { return GetConfigOption(name, true, false); });
    std::string value = raw == nullptr ? std::string() : utf8_lossy(raw);
    VOMBRA_TRACE(kComponent, "get_config_option: Get parameter: '" + zeb::quote_trace(name) + "' value: '" +
                                 value + "'");
    return value;
}

void fill_vombra_params() {
    VOMBRA_TRACE(kComponent, "fill_vombra_params entered");
    CellTake take(FILESYSTEM_PARAMS);
    if (FILESYSTEM_PARAMS.value) return;
    VOMBRA_TRACE(kComponent, "fill_vombra_params: FILESYSTEM_PARAMS not filled");
    auto p = build_filesystem_params([](const char* n) { return get_config_option(n); });
    if (!p.ok()) zeb::raise_error(kComponent, __LINE__, "", p.error(), false);
    FILESYSTEM_PARAMS.value = std::move(p).value();
    VOMBRA_TRACE(kComponent, "vombra: Filesystem params: " + params_debug_text(FILESYSTEM_PARAMS.value));
}

bool params_filled() noexcept { return FILESYSTEM_PARAMS.value.has_value(); }

const FilesystemParams& filesystem_params() {
    if (!FILESYSTEM_PARAMS.value) zeb::panic("FILESYSTEM_PARAMS is not filled");
    return *FILESYSTEM_PARAMS.value;
}

}  // namespace vombra
