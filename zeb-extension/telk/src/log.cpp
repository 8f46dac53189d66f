// Server log functions and module information.
#include "zebx/bindings/pg.hpp"

#include <optional>

#include "zebx/bindings/entry.hpp"
#include "zebx/bindings/memory.hpp"
#include "telk/obj.hpp"
#include "zebx/bindings/report.hpp"

namespace {

constexpr const char* kComponent = "telk::log";
constexpr const char* kAuthors = "tElK development team <telk-devel@example.org>";
static_assert(std::char_traits<char>::length(kAuthors) == 46);

// Logs the text argument `index` at `level` (nothing for NULL).
zeb::RawDatum log_text_at(const zeb::ZebFunctionCallInfo& fc, std::size_t index, int level,
                          const char* prefix) {
    auto text = zeb::get_converted<zeb::TextArgumentDatumConverter>(fc, index);
    if (!text.ok()) telk::raise_argument_error(kComponent, __LINE__, prefix, text.error(), true);
    if (!text.value()) return 0;
    zeb::report(level, kComponent, __LINE__, text.value()->str);
    return 0;
}

}  // namespace

// The C symbols carry the product's prefix (the SQL names do not): a library
// loaded into the same backend must never bind to a generic name such as
// "elog" or "log" of ours, nor we to one of theirs.
ZEB_PG_FUNCTION(telk_elog, "telk::log", "elog: ") {
    auto level = zeb::get_converted<zeb::Int4ArgumentDatumConverter>(fc, 0);
    if (!level.ok()) telk::raise_argument_error(kComponent, __LINE__, "elog: ", level.error(), true);
    auto text = zeb::get_converted<zeb::TextArgumentDatumConverter>(fc, 1);
    if (!text.ok()) telk::raise_argument_error(kComponent, __LINE__, "elog: ", text.error(), true);
    if (!text.value()) return 0;
    // Levels 10..19 (DEBUG5 to WARNING) only: this function never raises.
    if (!level.value() || *level.value() < 10 || *level.value() > 19) return 0;
    zeb::report(*level.value(), kComponent, __LINE__, text.value()->str);
    return 0;
}

ZEB_PG_FUNCTION(telk_debug, "telk::log", "debug: ") { return log_text_at(fc, 0, zeb::kDebug1, "debug: "); }
ZEB_PG_FUNCTION(telk_debug2, "telk::log", "debug2: ") { return log_text_at(fc, 0, zeb::kDebug2, "debug2: "); }
ZEB_PG_FUNCTION(telk_debug3, "telk::log", "debug3: ") { return log_text_at(fc, 0, zeb::kDebug3, "debug3: "); }
ZEB_PG_FUNCTION(telk_log, "telk::log", "log: ") { return log_text_at(fc, 0, zeb::kLog, "log: "); }
ZEB_PG_FUNCTION(telk_info, "telk::log", "info: ") { return log_text_at(fc, 0, zeb::kInfo, "info: "); }
ZEB_PG_FUNCTION(telk_notice, "telk::log", "notice: ") { return log_text_at(fc, 0, zeb::kNotice, "notice: "); }
ZEB_PG_FUNCTION(telk_warning, "telk::log", "warning: ") { return log_text_at(fc, 0, zeb::kWarning, "warning: "); }

ZEB_PG_FUNCTION(telk_version, "telk::log", "telk_version: ") { return zeb::text_datum(zeb::caller_context(), "1.5.3"); }
ZEB_PG_FUNCTION(telk_appname, "telk::log", "telk_appname: ") { return zeb::text_datum(zeb::caller_context(), "telk"); }
ZEB_PG_FUNCTION(telk_authors, "telk::log", "telk_authors: ") { return zeb::text_datum(zeb::caller_context(), kAuthors); }
ZEB_PG_FUNCTION(telk_autors, "telk::log", "telk_autors: ") { return zeb::text_datum(zeb::caller_context(), kAuthors); }
