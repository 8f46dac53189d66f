// libnupra's module block and _PG_init.
#include "zebx/bindings/pg.hpp"

#include "nupra/settings.hpp"
#include "zebx/bindings/entry.hpp"

ZEB_EXTENSION_INIT("nupra") { nupra::settings::define(); }
