// Settings of libvombra: registered with the server when the library loads,
// then read once per server process with the server's configuration lookup
// into FILESYSTEM_PARAMS.
#include "zebx/bindings/pg.hpp"

extern "C" {
#include "utils/guc.h"
}

#include <climits>
#include <cstdio>
#include <cstdlib>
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

namespace {

// The registered variables. The server owns their text; we read it through
// GetConfigOption like any other setting.
char* g_storage_path = nullptr;
char* g_db_list = nullptr;
char* g_restart_time = nullptr;
int g_full_pass_interval = kDefaultFullPassInterval;  // written by the server: a reload changes it
char* g_should_encrypt = nullptr;

// Replaces the candidate value of a string setting by `text` (memory of the
// server's settings allocator).
bool replace_setting_text(char** newval, const char* text) noexcept {
#if PG_VERSION_NUM >= 160000
    char* copy = guc_strdup(LOG, text);
    if (copy == nullptr) return false;
    guc_free(*newval);
#else
    char* copy = strdup(text);
    if (copy == nullptr) return false;
    free(*newval);
#endif
    *newval = copy;
    return true;
}

// The numeric settings keep their reading rules (a text that breaks them
// reads as missing, never as an error): the check normalises such a text
// to the value in force, so that SHOW displays what the library uses. The
// server calls these hooks directly: nothing may leave them as an exception
// (out of memory refuses the value instead).
extern "C" bool check_restart_time(char** newval, void**, GucSource) noexcept {
    try {
        if (*newval == nullptr || parse_i32(*newval)) return true;
        char text[16];
        std::snprintf(text, sizeof text, "%d", static_cast<int>(kDefaultWorkerRestartTime));
        return replace_setting_text(newval, text);
    } catch (...) {
        return false;
    }
}

extern "C" bool check_flag(char** newval, void**, GucSource) noexcept {
    try {
        if (*newval == nullptr || parse_flag(*newval)) return true;
        return replace_setting_text(newval, "0");
    } catch (...) {
        return false;
    }
}

}  // namespace

// All four can only be set in the server's configuration: no session can
// redirect the file store or switch encryption off for itself. Preloaded,
// they take effect at server start (PGC_POSTMASTER), as the settings cell is
// filled once in the postmaster; loaded on demand, where the server refuses
// PGC_POSTMASTER, a configuration reload reaches the backends that load the
// library afterwards (PGC_SIGHUP). The storage root and the encryption
// switch are shown to superusers only. The prefix is reserved, so a misspelt
// vombra.* name is refused instead of becoming a placeholder.
//
// Loaded on demand, a value that the session gave before the library loaded
// (connection options, ALTER ROLE/DATABASE SET, SET) is refused with a
// WARNING when the settings are defined; but the server then falls back to
// the built-in default rather than to the configuration file, which would
// let a session move the store into the data directory or switch
// encryption off. Reading the configuration file once more, as a reload
// does, puts the configured values in force.
//
// _PG_init runs again when an earlier attempt failed (the inconsistency
// error), and a setting can be defined once only.
void define_vombra_settings() {
    static bool defined = false;
    if (defined) return;
    const bool preloading = process_shared_preload_libraries_in_progress;
    const GucContext context = preloading ? PGC_POSTMASTER : PGC_SIGHUP;
    zeb::pg_guard([context] {
        DefineCustomStringVariable(
            kSettingStoragePath, "Root directory of the vombra file store.",
            "Empty: the data directory. Otherwise an absolute path to a directory owned by the server's "
            "user and closed to others.",
            &g_storage_path, "", context, GUC_SUPERUSER_ONLY | GUC_NOT_IN_SAMPLE, nullptr, nullptr, nullptr);
        DefineCustomStringVariable(
            kSettingShouldEncrypt, "Encrypt new vombra values through the host security service (0 or 1).",
            "Any non-zero decimal number switches it on; other texts read as 0.", &g_should_encrypt, "0",
            context, GUC_SUPERUSER_ONLY | GUC_NOT_IN_SAMPLE, check_flag, nullptr, nullptr);
        DefineCustomStringVariable(
            kSettingRestartTime, "Seconds after which the server restarts a finished vombra vacuum worker.",
            "Below 1: no worker is registered. A text that is not a decimal number reads as 18640.",
            &g_restart_time, "18640", context, GUC_NOT_IN_SAMPLE, check_restart_time, nullptr, nullptr);
        DefineCustomStringVariable(
            kSettingDbList, "Databases that get a vombra vacuum worker, separated by spaces or commas.", nullptr,
            &g_db_list, "", context, GUC_NOT_IN_SAMPLE, nullptr, nullptr, nullptr);
        define_trash_settings(context);
        // Not tied to the settings cell: the workers read it at every pass.
        DefineCustomIntVariable(
            kSettingFullPassInterval, "Seconds between the full passes of each vombra vacuum worker.",
            "A worker's pass is a full one (every file of its database, not only the window) when the last "
            "full pass began at least this long ago. 0: never.",
            &g_full_pass_interval, kDefaultFullPassInterval, 0, INT_MAX, PGC_SIGHUP, GUC_UNIT_S, nullptr, nullptr,
            nullptr);
        MarkGUCPrefixReserved("vombra");
    });
    defined = true;
    if (!preloading) zeb::pg_guard([] { ProcessConfigFile(PGC_SIGHUP); });
}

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

int full_pass_interval() noexcept { return g_full_pass_interval; }

const FilesystemParams& filesystem_params() {
    if (!FILESYSTEM_PARAMS.value) zeb::panic("FILESYSTEM_PARAMS is not filled");
    return *FILESYSTEM_PARAMS.value;
}

}  // namespace vombra
