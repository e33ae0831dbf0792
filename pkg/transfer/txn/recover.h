// Recovery of the XA branches that a stopped run of this driver left prepared on the server: they
// keep their row locks, and the next run's first statements on those rows would wait for them
// until the lock wait times out. Only branches whose id this driver makes are touched (xa_id.h);
// every other application's branch is left as it is and named in the outcome.
//
// Runs once on the main thread, before any workload.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pkg/context/context.h"
#include "pkg/errors/errors.h"
#include "pkg/mysql/pool.h"
#include "pkg/transfer/core/shard_servers.h"
#include "pkg/transfer/txn/xa_listing.h"

namespace transfer {

struct Config;
class TSO;

struct RecoverOptions {
  // The timestamp a leftover branch commits at, sent as "SET innodb_commit_seq" before its
  // "XA COMMIT"; empty on a server that takes no commit timestamps.
  std::optional<int64_t> commitTs{};
  // How long a branch that is still attached to a session (XAER_NOTA) is tried again before it is
  // left alone: long enough for the session of a run that just ended to go away.
  std::chrono::milliseconds attachedWait{5000};
  // Only the branches of the process with this tag (xa_id.h); empty: every branch of the driver.
  std::string onlyTag{};
  // Leaves alone the branches whose process is alive: the one that holds its tag's lock
  // (XaTagLockName), another share of the bank or a run on another bank of the server, which ends
  // them itself. Its XA PREPARE may be running, and its settling would take a branch ended here for
  // one it ended.
  bool leaveLiveProcesses = false;
  // The servers behind a sharded front (shard_xa.h): the driver's branches they hold prepared are
  // ended there first, as the front decided, since the front's own end of them reaches none.
  std::shared_ptr<const ShardServers> shards{};
};

// With enable_cts, just below the source's start. The run that left the branch drew all its
// timestamps before this process started, and this run reads no snapshot older than the start;
// so every snapshot of this run sees both branches of the transfer, which a commit at a newer
// timestamp (the TSO's next, or the server's own clock) would not guarantee to a read_snapshot
// round that draws a moment in between.
RecoverOptions RecoverOptionsFor(const Config& conf, const TSO& tso);

struct Recovered {
  int64_t rolledBack = 0;
  int64_t committed = 0;
  // Other applications' branches, left alone; each as "<gtrid>,<bqual>,<formatID>" in literals
  // that "XA COMMIT" and "XA ROLLBACK" take, whatever the session's sql_mode.
  std::vector<std::string> foreign;
  // The driver's own branches still attached to a live session after attachedWait, left alone.
  std::vector<std::string> attached;
  // The branches of live processes of the driver (leaveLiveProcesses), left to them.
  std::vector<std::string> live;
  // Behind a sharded front: the driver's branches a shard holds prepared that no one can tell the
  // end of (the front keeps no record of them, or will not show it), left alone, and the branches
  // of others the shards hold, each "shard 2 (host:port): <id> <what the front decided>".
  std::vector<std::string> undecided;
  std::vector<std::string> foreignOnShards;
};

// Reads the whole "XA RECOVER" listing (a refusal carries XARecoverRefused: nothing was looked at,
// nothing touched), then ends each of the driver's branches on one dedicated
// connection. A branch 2 of a two-branch transfer whose branch 1 is not listed is committed, since
// its sibling committed; where both are listed, 2 is rolled back before 1; every other branch of
// the driver is rolled back. A branch still attached to a live session is left alone (and its
// sibling with it); the first other statement that fails ends the recovery.
// With shards, each shard's branches of the driver are ended there first: as the front decided
// where it decided (COMMIT, or NOT YET: rolled back), by the rules above where the front holds the
// branch prepared for the driver to decide; one the front keeps no record of is left undecided.
// A shard that cannot be asked ends the recovery with its error.
errors::Result<Recovered> RecoverAll(const context::Context& ctx, mysql::Pool& db, const RecoverOptions& opts = {});

// At the end of a run: the branches this process (`tag`) left prepared, ended as recovery ends them
// (a lone branch 2 committed, the rest rolled back), then looked for again. Returns the ones still
// prepared, each as XaIdLiteral names it; the error when the server could not be asked.
errors::Result<std::vector<std::string>> EndThisRunsBranches(const context::Context& ctx, mysql::Pool& db,
                                                            const RecoverOptions& opts, const std::string& tag);

// RecoverAll for start-up, with its outcome logged through the context's logger: other
// applications' branches in one warning, a refused "XA RECOVER" at info level, any other failure
// as the warning "XA recover failed.". Returns what may leave branches of this driver prepared,
// holding row locks on the bank: a recovery that failed or was cut short, or branches left
// attached to a live session; empty when none can be (a refused XA RECOVER included: such a
// server keeps no branches). `run` goes on regardless; `prepare`, which promises a bank free to
// use, does not.
errors::Error RecoverAtStart(const context::Context& ctx, mysql::Pool& db, const RecoverOptions& opts);

}  // namespace transfer
