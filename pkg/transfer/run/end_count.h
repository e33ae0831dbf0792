// The count at the end of a run: a transfer adds one to the version of each of its two accounts, so
// the sum of the versions the tables hold, less the sum start-up read, is twice the transfers they
// hold since. Other writers only add to it; so fewer transfers held than acknowledged means the
// server lost acknowledged commits, whatever else ran beside (a crash that lost the last commits, a
// failover to a replica that had not received them).
//
// Runs once on the main thread after the workers have stopped.
#pragma once

#include <cstdint>
#include <optional>

#include "pkg/context/context.h"
#include "pkg/errors/errors.h"
#include "pkg/transfer/run/assembly.h"

namespace transfer {

// The sum of every account's version on the node of `services`, or the read's error.
errors::Result<int64_t> SumOfVersions(const context::Context& ctx, const Services& services);

// Reads the sum on every node (the highest counts: a node that lags holds less) and compares it with
// what was acknowledged: NewMissingTransfers when the tables hold fewer transfers than were
// acknowledged, else empty. A sum that cannot be read on any node is logged through the context's
// logger and judges nothing.
errors::Error CountAtTheEnd(const context::Context& ctx, const RunAssembly& run);

}  // namespace transfer
