// The replica read without driver-chosen timestamps, on servers that can say where a snapshot
// stands in the binary log (MariaDB): the primary's snapshot ("START TRANSACTION WITH CONSISTENT
// SNAPSHOT") comes with a binary-log position consistent with it (status binlog_snapshot_file and
// binlog_snapshot_position), which BINLOG_GTID_POS turns into a GTID position; the replica waits
// until it has applied that position (MASTER_GTID_WAIT) before taking its own snapshot. Its rows
// are then at least as new as the primary's, row by row: a row a version behind is a transaction
// the replica lost (a skipped event leaves its rows behind for ever, with the total whole), and
// equal versions must hold equal balances. A replica that lags more than the wait is compared with
// an earlier read of the primary once it has reached that one's position.
//
// Keeps no state of its own; each call uses the two sessions it is given and the caller's pending read.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "pkg/context/context.h"
#include "pkg/errors/errors.h"
#include "pkg/mysql/pool.h"
#include "pkg/transfer/core/config.h"
#include "pkg/transfer/txn/read.h"

namespace transfer {

// How long the replica may take to reach the primary's position. A replica further behind is
// read in a view of its own for that round, as on servers without positions: a replica that lags
// is no inconsistency, and the check keeps its pace.
inline constexpr std::chrono::seconds kReplicaCatchUpWait{5};

struct CatchUpCheck {
  enum class Outcome {
    kCompared,     // `err` is the comparison's verdict, or a ReadFailed
    kBehind,       // the replica did not reach the position in time
    kUnsupported,  // the primary keeps no binary-log position for snapshots
  };
  Outcome outcome = Outcome::kCompared;
  errors::Error err;
  bool reached = false;  // the replica reached the primary's position of this round (and was read there)
};

// A primary's read that the replica had not reached in time, kept to be compared once it has: a
// replica that always lags more than the wait is still held to what it applied.
struct PendingRead {
  Accounts accounts;
  std::string gtid;
  std::string position;  // as PrimaryAtPosition::Position names it
};

// The primary's read in a snapshot, and the GTID position that snapshot stands at (empty on a
// server that keeps no binary-log position for snapshots: then nothing was read).
struct PrimaryAtPosition {
  Accounts accounts;
  std::optional<std::string> gtid;
  std::string file;  // the primary's binary log and offset of the snapshot
  int64_t offset = -1;

  // "GTID 0-1-42 (binlog.000002:4711 on the primary)": a replica without GTIDs names its position
  // in the primary's file and offset.
  std::string Position() const;
};
using ReadOnSide = std::function<errors::Result<Accounts>(mysql::Executor& conn)>;
// `read` is made inside the snapshot; its failures, and the position's, come mapped (check_read.h).
errors::Result<PrimaryAtPosition> ReadPrimaryAtPosition(const context::Context& ctx, mysql::Executor& conn,
                                                        const ReadOnSide& read);

// Waits up to kReplicaCatchUpWait for the replica to have applied `gtid`: true once it has, false
// when the wait timed out; a failure comes mapped, a server that is no replica as a ReadFailed.
errors::Result<bool> WaitForPosition(const context::Context& ctx, mysql::Executor& replica, const std::string& gtid);

// Without `pending`, every round reads the primary and waits for the replica. With it, a read the
// replica did not reach is kept there, and the next rounds wait for that one instead, compare the
// replica with it once reached, and then start afresh.
CatchUpCheck CheckAfterCatchUp(const context::Context& ctx, mysql::PooledConn& primary, mysql::PooledConn& replica,
                               const Config& conf, const std::string& id,
                               std::optional<PendingRead>* pending = nullptr);

}  // namespace transfer
