// The transfer that reads without locking (transfer_optimistic): inside one BEGIN/COMMIT it reads
// both accounts with a plain SELECT, in its snapshot, computes the new balances and versions, and
// writes them as values. Where the server enforces first-committer-wins the second of two such
// transfers on one account is refused (1020 on MariaDB with innodb_snapshot_isolation, 1213 at
// Galera's certification, SQLSTATE 40001 elsewhere), as aborted and retried; where the server lets
// both commit, the second overwrote the first, and the lost-update rule (acknowledged.h) reports it.
//
// Stateless: many workers call it at once, each with its own connection; like transfer_simple it
// never reports to the source of truth.
#pragma once

#include <cstdint>

#include "pkg/context/context.h"
#include "pkg/errors/errors.h"
#include "pkg/transfer/core/services.h"

namespace transfer {

errors::Error TransferOptimistic(const context::Context& ctx, const Services& p, int64_t src, int64_t dst,
                                 int64_t amount);

}  // namespace transfer
