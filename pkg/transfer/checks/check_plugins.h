// The seven plugins that drive the balance checks beside the transfers: four that check the current
// state (plainly, per partition, as of a moment back, both), and three that probe older snapshots
// (between the snapshot lower bound and now, below that bound, and one snapshot held for a long
// transaction).
//
// The round functions keep no state: any number of workers may call them at once. The two flashback
// checks pause before their first read, so each instance is an object of its own, used by its own
// worker only.
#pragma once

#include <string>

#include "pkg/context/context.h"
#include "pkg/errors/errors.h"
#include "pkg/transfer/core/services.h"

namespace transfer {

errors::Error CheckBalanceRound(const Services& s, const context::Context& ctx, const std::string& id);
errors::Error CheckSessionHintRound(const Services& s, const context::Context& ctx, const std::string& id);

// Waits flashback_query.max_seconds before its first read, so that every moment it reads back to
// lies after the run began.
struct CheckFlashbackRound {
  explicit CheckFlashbackRound(const Services& s) : s(s) {}
  explicit CheckFlashbackRound(const Services&&) = delete;  // the services outlive the instance
  errors::Error operator()(const context::Context& ctx, const std::string& id);

  const Services& s;
  bool wait = true;  // cleared by the first round, after its pause
};

// Waits 20 seconds before its first read (it reads 10 to 19 seconds back).
struct CheckFlashbackSessionHintRound {
  explicit CheckFlashbackSessionHintRound(const Services& s) : s(s) {}
  explicit CheckFlashbackSessionHintRound(const Services&&) = delete;  // the services outlive the instance
  errors::Error operator()(const context::Context& ctx, const std::string& id);

  const Services& s;
  bool wait = true;  // cleared by the first round, after its pause
};

// Reads at a random timestamp between the snapshot lower bound and now; a refusal as too old
// raises the bound. Never fails the run by its check's result.
errors::Error ReadSnapshotRound(const Services& s, const context::Context& ctx, const std::string& id);

// Reads below the snapshot lower bound and fails the run unless the server refuses the read.
errors::Error ReadTooOldSnapshotRound(const Services& s, const context::Context& ctx, const std::string& id);

// One read-only transaction per round, held for read_long.total and re-checked every
// read_long.interval.
errors::Error ReadLongRound(const Services& s, const context::Context& ctx, const std::string& id);

}  // namespace transfer
