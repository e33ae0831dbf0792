// The one read of both sides that the replica checks make: each side's view opened (a read-only
// transaction, and with a snapshot timestamp that snapshot set on both), what must happen between
// the two views (the replica brought up to the primary's log), both sides read, both views ended
// (the replica's first), and the pair judged. Every failure is mapped as every check's is
// (check_read.h): a side that cannot be read right now is a counted read failure, a snapshot
// refused as too old a SnapshotTooOldError, whether or not the check reads at a snapshot.
//
// Stateless; each call uses the two sessions it is given.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "pkg/context/context.h"
#include "pkg/errors/errors.h"
#include "pkg/mysql/pool.h"
#include "pkg/transfer/txn/read.h"

namespace transfer {

struct SideRead {
  AccountsRead read;
  std::string what;  // the words its failure starts with: "read leader failed"
};

struct TwoSidedRead {
  // Sent on both sides as "SET innodb_snapshot_seq = <ts>" once their views are open; empty: each
  // side reads its own view.
  std::optional<int64_t> snapshotTs;
  SideRead primary, replica;
  // Once both views are open, before the reads; its failure comes back as it returns it, mapped.
  std::function<errors::Error(mysql::Executor& primary, mysql::Executor& replica)> between = nullptr;
  std::string tag;  // in front of a view's failure: "[session hint]"
};

using PairJudge = std::function<errors::Error(const Accounts& primary, const Accounts& replica)>;

// Judges with `judge`, counting a pair found consistent (JudgeAndCount).
errors::Error ReadBothSides(const context::Context& ctx, mysql::PooledConn& primary, mysql::PooledConn& replica,
                            const TwoSidedRead& r, const PairJudge& judge);

}  // namespace transfer
