// The one start-up warning for DSN parameters that were accepted but mean nothing to this client,
// so that a DSN pasted from an application works and its author still learns what was not used.
//
// Safe to call from any thread; call it once per pool opened from a DSN.
#pragma once

#include <string_view>

#include "pkg/log/log.h"

namespace transfer {

// Logs "DSN parameters ignored." with the names (and `which` DSN it was) when there are any; a DSN
// that does not parse logs nothing, since opening its pool has already failed.
void WarnIgnoredDSNParams(const logging::Logger& logger, std::string_view which, std::string_view dsn);

}  // namespace transfer
