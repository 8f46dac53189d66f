// lmx_host: the host security service on a stock server.
//
// Preloaded first in shared_preload_libraries. At server start it reads
//   lmx_host.mode      on/off: the service is on (default off)
//   lmx_host.key_file  the key file (relative paths from the data directory)
// and defines the read-only setting lmx_mode (1 when the service is on,
// else 0), which the extensions read. A stock server cannot take an
// undotted setting from postgresql.conf, hence the dotted switch.
//
// Key material is read once, in the postmaster, and inherited by every
// server process; it is never logged, shown or stored elsewhere.
//
// It also holds the host's backtrace settings, exported as the globals that
// the extensions read (lmx_host/backtrace_settings.h), from
//   lmx_host.enable_backtrace     on/off (default off)
//   lmx_host.backtrace_max_age    seconds a file is kept, 0 = any age (default 0)
//   lmx_host.backtrace_max_count  files kept, 0 = any number (default 100)
// They can be changed with a reload, only in the server configuration:
// a session cannot switch backtraces on or lift the limits.
//
// Only the module block, _PG_init, the service and the backtrace settings
// are exported.
#ifndef PGDLLEXPORT
#define PGDLLEXPORT __attribute__((visibility("default")))
#endif

extern "C" {
#include "postgres.h"

#include "fmgr.h"
#include "miscadmin.h"
#include "storage/fd.h"
#include "utils/guc.h"
}

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <new>
#include <string>

#include "lmx_host/keys.hpp"

#define BACKTRACE_SETTINGS_IMPORT __attribute__((visibility("default")))
#include "lmx_host/backtrace_settings.h"

#define LMX_EXPORT extern "C" __attribute__((visibility("default")))

extern "C" {
PG_MODULE_MAGIC;

bool enable_backtrace = false;
int32_t zeb_backtrace_max_age = 0;
int32_t zeb_backtrace_max_count = 100;
}

namespace {

bool g_mode = false;
char* g_key_file = nullptr;
int g_lmx_mode = 0;
lmx_host::KeyRing g_keys;
bool g_on = false;

// The failure text of the start-up, kept in static storage so that the
// report is raised from a frame that owns nothing.
char g_error[512];

// Loads the key file; false with g_error set on failure.
bool load_keys() noexcept {
    if (g_key_file == nullptr || g_key_file[0] == '\0') {
        snprintf(g_error, sizeof g_error, "lmx_host.mode is on but lmx_host.key_file is not set");
        return false;
    }
    try {
        std::string err;
        if (lmx_host::load_key_file(g_key_file, static_cast<unsigned>(geteuid()), g_keys, err)) return true;
        snprintf(g_error, sizeof g_error, "%s", err.c_str());
    } catch (...) {
        snprintf(g_error, sizeof g_error, "could not load the key file");
    }
    return false;
}

void define_backtrace_settings() {
    DefineCustomBoolVariable("lmx_host.enable_backtrace",
                             "Writes a backtrace file when an extension meets an internal fault.",
                             "Files go to the directory \"backtrace\" of the data directory.", &enable_backtrace,
                             enable_backtrace, PGC_SIGHUP, 0, nullptr, nullptr, nullptr);
    DefineCustomIntVariable("lmx_host.backtrace_max_age", "Age after which backtrace files are deleted.",
                            "0 keeps files of any age.", &zeb_backtrace_max_age, zeb_backtrace_max_age, 0,
                            INT_MAX, PGC_SIGHUP, GUC_UNIT_S, nullptr, nullptr, nullptr);
    DefineCustomIntVariable("lmx_host.backtrace_max_count", "Number of backtrace files kept; older ones are deleted.",
                            "0 keeps any number.", &zeb_backtrace_max_count, zeb_backtrace_max_count, 0, INT_MAX,
                            PGC_SIGHUP, 0, nullptr, nullptr, nullptr);
}

}  // namespace

LMX_EXPORT void _PG_init(void);
LMX_EXPORT bool lmx2_encrypt_large(void* data, uint64_t len, lmx2_crypt_header* header);
LMX_EXPORT bool lmx2_decrypt_large(void* data, uint64_t len, lmx2_crypt_header* header);
LMX_EXPORT bool lmx2_encrypt_bound(void* data, uint64_t len, lmx2_crypt_header* header, const void* context,
                                   uint64_t context_len);
LMX_EXPORT bool lmx2_decrypt_bound(void* data, uint64_t len, lmx2_crypt_header* header, const void* context,
                                   uint64_t context_len);
LMX_EXPORT lmx2_decrypt_stream* lmx2_decrypt_stream_begin(const lmx2_crypt_header* header, const void* context,
                                                          uint64_t context_len);
LMX_EXPORT bool lmx2_decrypt_stream_update(lmx2_decrypt_stream* stream, void* data, uint64_t len);
LMX_EXPORT bool lmx2_decrypt_stream_finish(lmx2_decrypt_stream* stream);
LMX_EXPORT void lmx2_decrypt_stream_free(lmx2_decrypt_stream* stream);

void _PG_init(void) {
    if (!process_shared_preload_libraries_in_progress)
        ereport(ERROR, (errcode(ERRCODE_OBJECT_NOT_IN_PREREQUISITE_STATE),
                        errmsg("lmx_host must be loaded through shared_preload_libraries"),
                        errhint("Put lmx_host first in shared_preload_libraries and restart the server.")));

    DefineCustomBoolVariable("lmx_host.mode", "Switches the host security service on at server start.",
                             "Its value becomes the read-only setting lmx_mode.", &g_mode, false, PGC_POSTMASTER,
                             0, nullptr, nullptr, nullptr);
    DefineCustomStringVariable("lmx_host.key_file", "File holding the keys of the host security service.",
                               "One key per line: <key id>:<64 hexadecimal digits>; the largest id encrypts.",
                               &g_key_file, "", PGC_POSTMASTER, GUC_SUPERUSER_ONLY, nullptr, nullptr, nullptr);
    define_backtrace_settings();
    MarkGUCPrefixReserved("lmx_host");

    if (g_mode) {
        if (!load_keys())
            ereport(ERROR, (errcode(ERRCODE_CONFIG_FILE_ERROR), errmsg("lmx_host: %s", g_error)));
        g_on = true;
        ereport(LOG, (errmsg("lmx_host: security service on, %zu key(s) loaded, new values use key id %llu",
                             g_keys.size(), static_cast<unsigned long long>(g_keys.active()->id))));
    }
    DefineCustomIntVariable("lmx_mode", "Whether the host security service is on (1) or off (0).",
                            "Read-only; set lmx_host.mode in the server configuration.", &g_lmx_mode, g_on ? 1 : 0,
                            0, 1, PGC_INTERNAL, 0, nullptr, nullptr, nullptr);
}

bool lmx2_encrypt_large(void* data, uint64_t len, lmx2_crypt_header* header) {
    if (!g_on || header == nullptr) return false;
    return lmx_host::encrypt(g_keys, static_cast<unsigned char*>(data), len, *header);
}

bool lmx2_decrypt_large(void* data, uint64_t len, lmx2_crypt_header* header) {
    if (!g_on || header == nullptr) return false;
    return lmx_host::decrypt(g_keys, static_cast<unsigned char*>(data), len, *header);
}

namespace {

lmx_host::Context context_of(const void* context, uint64_t context_len) noexcept {
    if (context == nullptr) return {};
    return lmx_host::Context(static_cast<const unsigned char*>(context), static_cast<std::size_t>(context_len));
}

}  // namespace

bool lmx2_encrypt_bound(void* data, uint64_t len, lmx2_crypt_header* header, const void* context,
                        uint64_t context_len) {
    if (!g_on || header == nullptr || (context == nullptr && context_len != 0)) return false;
    return lmx_host::encrypt(g_keys, static_cast<unsigned char*>(data), len, *header,
                             context_of(context, context_len));
}

bool lmx2_decrypt_bound(void* data, uint64_t len, lmx2_crypt_header* header, const void* context,
                        uint64_t context_len) {
    if (!g_on || header == nullptr || (context == nullptr && context_len != 0)) return false;
    return lmx_host::decrypt(g_keys, static_cast<unsigned char*>(data), len, *header,
                             context_of(context, context_len));
}

// The C handle is the C++ stream itself.
struct lmx2_decrypt_stream {
    std::unique_ptr<lmx_host::DecryptStream> stream;
};

lmx2_decrypt_stream* lmx2_decrypt_stream_begin(const lmx2_crypt_header* header, const void* context,
                                               uint64_t context_len) {
    if (!g_on || header == nullptr || (context == nullptr && context_len != 0)) return nullptr;
    auto s = lmx_host::DecryptStream::begin(g_keys, *header, context_of(context, context_len));
    if (!s) return nullptr;
    return new (std::nothrow) lmx2_decrypt_stream{std::move(s)};
}

bool lmx2_decrypt_stream_update(lmx2_decrypt_stream* stream, void* data, uint64_t len) {
    return stream != nullptr && stream->stream->update(static_cast<unsigned char*>(data), len);
}

bool lmx2_decrypt_stream_finish(lmx2_decrypt_stream* stream) {
    return stream != nullptr && stream->stream->finish();
}

void lmx2_decrypt_stream_free(lmx2_decrypt_stream* stream) { delete stream; }
