// Writes three of the primary's global status counters to the log at a fixed pace, so that a run's
// log shows their course under load. It never judges the values: a counter that cannot be read is
// a warning, and only a failure to reach the primary at all ends the round with an error. A counter
// the server does not have is warned about once, not every round, in one warning with the others
// found missing in the same round: a healthy server without them (MariaDB has none of the three)
// would otherwise fill the log.
//
// Thread-safety: one instance per worker thread; the pool it uses is thread-safe.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "pkg/context/context.h"
#include "pkg/errors/errors.h"
#include "pkg/transfer/core/services.h"

namespace transfer {

// Pauses show_status.interval, then logs the counters.
struct ShowStatusRound {
  explicit ShowStatusRound(const Services& s) : s(s) {}
  explicit ShowStatusRound(const Services&&) = delete;  // the services outlive the instance
  errors::Error operator()(const context::Context& ctx, const std::string& id);

  const Services& s;
  std::set<std::string_view> missing;  // counters found missing and warned about
};

}  // namespace transfer
