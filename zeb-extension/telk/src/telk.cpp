/*
 * Registers the extension's load-time watchers and opens SPI connections for the rest of telk; a
 * failed connect raises a "telk" error carrying the failure code.
 */
#include "zebx/bindings/pg.hpp"

#include "telk/kind_cache.hpp"
#include "telk/registry_schema.hpp"
#include "telk/statement_cache.hpp"
#include "telk/telk.hpp"
#include "zeb/panic/panic_handler.hpp"
#include "zebx/bindings/entry.hpp"
#include "zebx/bindings/report.hpp"

// Runs when the library loads; watch_kept_plans hooks transaction aborts so that running counts on
// kept plans are reset.
ZEB_EXTENSION_INIT("telk") {
    telk::watch_registry_schema();
    telk::watch_kept_plans();
    telk::kind_cache::watch();
}

namespace telk {

std::unique_ptr<zeb::spi::SpiContext> spi_start() {
    auto ctx = zeb::spi::SpiContext::connect(zeb::spi::ConnectOptions::None);
    if (!ctx.ok())
        zeb::raise_message("telk", __LINE__,
                           "tElK error while try SPI connect, err_code: " + std::to_string(ctx.error().code()));
    return std::move(ctx).value();
}

}  // namespace telk
