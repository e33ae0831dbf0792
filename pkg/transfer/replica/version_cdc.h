// Two lighter replica and downstream checks: one random account's row version on the primary and
// on a replica (the replica must never hold an older version), and the whole of a downstream copy
// fed by change data capture (every account there, and the whole sum of money).
//
// Thread-safety: the rounds keep no state; they share the pools and the process-wide random
// source, which are thread-safe.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "pkg/context/context.h"
#include "pkg/errors/errors.h"
#include "pkg/transfer/core/services.h"

namespace transfer {

// One random account's version on the primary and on the replica, read through a routing hint; with
// for_mysql (a plain MySQL replica takes no hint) once the replica has applied the primary's
// snapshot of it, a round the replica does not reach in time judging nothing. Either way the
// replica is asked, now and then, whether it still applies (copy_watch.h).
errors::Error CheckVersionRound(const Services& s, const context::Context& ctx, const std::string& id);

// The whole downstream copy (`s.downstream`), read in one read-only transaction so that the tables
// of a split layout are one view of it.
errors::Error CheckCdcRound(const Services& s, const context::Context& ctx, const std::string& id);

}  // namespace transfer
