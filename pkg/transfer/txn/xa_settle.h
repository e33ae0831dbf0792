// Settling an XA branch of this driver whose answer was lost with its session: after XA PREPARE it
// may or may not be prepared, after XA COMMIT it may or may not have committed. The outcome is
// found, not guessed: on a new session, "XA RECOVER" lists the branch while it is still prepared;
// it is then ended as the caller needs, and a branch no longer listed has ended already (a
// prepared branch ends only by an XA COMMIT or XA ROLLBACK).
//
// Thread-safe; takes one session of the pool for each attempt.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "pkg/context/context.h"
#include "pkg/errors/errors.h"
#include "pkg/mysql/pool.h"
#include "pkg/transfer/core/xa_id.h"

namespace transfer {

enum class BranchEnd {
  kFoundCommitted,  // wanted committed and no longer listed: the lost XA COMMIT went through
  kCommitted,       // still prepared, committed now
  kRolledBack,      // still prepared, rolled back now
  kNotPrepared,     // wanted rolled back and not listed: the prepare never took effect
};

// "found committed", "committed now", "rolled back now", "never prepared".
std::string_view Describe(BranchEnd e);

struct SettleRequest {
  DriverXaId id;
  // True when the branch's move is recorded in the source of truth and so must commit.
  bool commit = false;
  // Sent as "SET innodb_commit_seq" before "XA COMMIT"; empty on a server without commit timestamps.
  std::optional<int64_t> commitTs;
  // Ride-through mode: try again, with the workers' backoff, until settled or the run stops.
  // Otherwise one attempt, which waits up to `attachedWait` for a session that still holds the
  // branch to let it go.
  bool patient = false;
  std::chrono::milliseconds attachedWait{5000};
};

errors::Result<BranchEnd> SettleBranch(const context::Context& ctx, mysql::Pool& db, const SettleRequest& req);

}  // namespace transfer
