// Writes three of the primary's global status counters to the log at a fixed pace, so that a run's
// log shows their course under load. It never judges the values: a counter that cannot be read is
// a warning, and only a failure to reach the primary at all ends the round with an error.
//
// Thread-safety: it keeps no state; the pool it uses is thread-safe.
#pragma once

#include <string>

#include "pkg/context/context.h"
#include "pkg/errors/errors.h"
#include "pkg/transfer/core/services.h"

namespace transfer {

// Pauses show_status.interval, then logs the counters.
errors::Error ShowStatusRound(const Services& s, const context::Context& ctx, const std::string& id);

}  // namespace transfer
