// The background plugins, one instance each: eviction and undo-log purge triggered on the primary
// at a fixed pace, heartbeat timestamps published to it, and the trimming of the source of truth.
// Each pauses its section's interval (ssot_gc its own) before it acts, and the pause ends with the
// run.
//
// Thread-safety: the round functions keep no state; an SsotGcRound is used by its own worker only.
// The pool, the timestamp source and the source of truth they use are thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "pkg/context/context.h"
#include "pkg/errors/errors.h"
#include "pkg/transfer/core/services.h"

namespace transfer {

// Makes the primary run its eviction now (SET GLOBAL innodb_evict_run_now = ON).
errors::Error EvictRound(const Services& s, const context::Context& ctx, const std::string& id);

// Makes the primary purge undo logs now (SET GLOBAL innodb_purge_run_now = ON).
errors::Error PurgeRound(const Services& s, const context::Context& ctx, const std::string& id);

// Hands the primary a fresh timestamp from the driver's own source.
errors::Error HeartbeatRound(const Services& s, const context::Context& ctx, const std::string& id);

// How often the run trims its source of truth.
inline constexpr std::chrono::seconds kSsotGcInterval{60};

// Trims the source of truth at the timestamp it took one round earlier, so that at least one
// interval of history stays answerable; the first round trims nothing. A snapshot that a reader
// has pinned is never trimmed past (the source itself holds the trimming back).
struct SsotGcRound {
  SsotGcRound(const Services& s, std::chrono::nanoseconds interval) : s(s), interval(interval) {}
  SsotGcRound(const Services&&, std::chrono::nanoseconds) = delete;  // the services outlive the instance
  errors::Error operator()(const context::Context& ctx, const std::string& id);

  const Services& s;
  std::chrono::nanoseconds interval;
  int64_t lastTs = 0;  // where the next round trims; 0 before the first round
};

}  // namespace transfer
