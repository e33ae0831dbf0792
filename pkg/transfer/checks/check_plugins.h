// The seven plugins that drive the balance checks beside the transfers: four that check the current
// state (plainly, per partition, as of a moment back, both), and three that probe older snapshots
// (between the snapshot lower bound and now, below that bound, and one snapshot held for a long
// transaction).
//
// The round functions keep no state: any number of workers may call them at once. The pause of the
// two flashback checks before their first read is their catalogue rows' (run/first_pause.h).
#pragma once

#include <string>

#include "pkg/context/context.h"
#include "pkg/errors/errors.h"
#include "pkg/transfer/core/services.h"

namespace transfer {

errors::Error CheckBalanceRound(const Services& s, const context::Context& ctx, const std::string& id);
errors::Error CheckSessionHintRound(const Services& s, const context::Context& ctx, const std::string& id);

// As of a moment back, within flashback_query's span.
errors::Error CheckFlashbackRead(const Services& s, const context::Context& ctx, const std::string& id);

// Per partition as of kHintedFlashbackWindow back (check.h).
errors::Error CheckFlashbackSessionHintRead(const Services& s, const context::Context& ctx, const std::string& id);

// Reads at a random timestamp between the snapshot lower bound and now; a refusal as too old
// raises the bound, and whatever the read finds is judged as every check's is.
errors::Error ReadSnapshotRound(const Services& s, const context::Context& ctx, const std::string& id);

// Reads below the snapshot lower bound and fails the run unless the server refuses the read.
errors::Error ReadTooOldSnapshotRound(const Services& s, const context::Context& ctx, const std::string& id);

// One read-only transaction per round, held for read_long.total and re-checked every
// read_long.interval.
errors::Error ReadLongRound(const Services& s, const context::Context& ctx, const std::string& id);

}  // namespace transfer
