/*
 * The host's backtrace settings as the extensions read them, at every
 * request, as plain globals:
 *
 * enable_backtrace: whether backtrace files are written (1 = on).
 * zeb_backtrace_max_age: seconds a backtrace file is kept; 0 or less keeps
 *   files of any age.
 * zeb_backtrace_max_count: number of backtrace files kept; 0 or less keeps
 *   any number.
 *
 * A host server that has them exports them itself; on a stock server the
 * preloadable library lmx_host provides them as its settings
 * lmx_host.enable_backtrace, lmx_host.backtrace_max_age and
 * lmx_host.backtrace_max_count.
 *
 * Readers that must run without them declare them weak: define
 * BACKTRACE_SETTINGS_IMPORT as __attribute__((weak, visibility("default")))
 * before including this header, and test each address before reading.
 */
#ifndef LMX_HOST_BACKTRACE_SETTINGS_H
#define LMX_HOST_BACKTRACE_SETTINGS_H

#include <stdbool.h>
#include <stdint.h>

#ifndef BACKTRACE_SETTINGS_IMPORT
#define BACKTRACE_SETTINGS_IMPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

BACKTRACE_SETTINGS_IMPORT extern bool enable_backtrace;
BACKTRACE_SETTINGS_IMPORT extern int32_t zeb_backtrace_max_age;
BACKTRACE_SETTINGS_IMPORT extern int32_t zeb_backtrace_max_count;

#ifdef __cplusplus
}
#endif

#endif
