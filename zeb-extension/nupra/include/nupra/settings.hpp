// The settings that bound a model's size (model_limits.hpp). They are
// registered when the library loads, at superuser level (PGC_SUSET): an
// ordinary role can neither SET nor ALTER ROLE them, so the bounds protect
// the server from every role that may create models or read the catalogue.
// A superuser raises them for a session, a role, a database, or in
// postgresql.conf.
#pragma once

#include "nupra/model_limits.hpp"

namespace nupra::settings {

// Registers the settings (from _PG_init).
void define();

// Their values now.
ModelLimits model_limits();

}  // namespace nupra::settings
