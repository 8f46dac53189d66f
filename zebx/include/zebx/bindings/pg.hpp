// The server's headers, for C++. Include this first in every translation unit
// that talks to the server: the server's port.h redefines snprintf & co. as
// macros, which breaks standard headers included before it.
#pragma once

// Entry points the server looks up (magic block, function-info records,
// SQL functions, _PG_init) are the only exported symbols of a library.
#ifndef PGDLLEXPORT
#define PGDLLEXPORT __attribute__((visibility("default")))
#endif

extern "C" {
#include "postgres.h"

#include "access/xact.h"
#include "fmgr.h"
#include "funcapi.h"
#include "lib/stringinfo.h"
#include "libpq/pqformat.h"
#include "miscadmin.h"
#include "postmaster/bgworker.h"
#include "storage/ipc.h"
#include "utils/builtins.h"
#include "utils/elog.h"
#include "utils/memutils.h"
#include "utils/snapmgr.h"
#if PG_VERSION_NUM >= 160000
#include "varatt.h"
#endif
}

#define ZEB_EXPORT extern "C" PGDLLEXPORT
