// Settling an XA branch of this driver whose own session could not tell how it ended: after XA
// PREPARE it may or may not be prepared, after XA COMMIT it may or may not have committed. The
// outcome is found, not guessed. "XA RECOVER" lists a branch while it is prepared, but a statement
// whose answer was lost may still be running on the branch's session (waiting for a lock, say) and
// prepare the branch after the listing was read. So the listing is believed only once that session
// is gone: it is ended from another one ("KILL <id>") and the process list watched until it no
// longer shows it. A branch then listed is ended as the caller needs; one not listed has ended (a
// prepared branch ends only by an XA COMMIT or XA ROLLBACK) or was never prepared. Behind a
// sharded front the branch's parts on the shards are ended too, as the settling decides.
//
// Thread-safe; takes one session of the pool for each attempt.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "pkg/context/context.h"
#include "pkg/errors/errors.h"
#include "pkg/mysql/pool.h"
#include "pkg/transfer/core/shard_servers.h"
#include "pkg/transfer/txn/xa_id.h"

namespace transfer {

enum class BranchEnd {
  kFoundCommitted,  // wanted committed and no longer listed: the failed XA COMMIT went through
  kCommitted,       // still prepared, committed now
  kRolledBack,      // still prepared, rolled back now
  kNotPrepared,     // wanted rolled back and not listed: the prepare never took effect
  kRolledBackByServer,  // wanted committed, answered with a rollback, and not listed: the server
                        // rolled it back, whatever it had promised at its prepare
};

// "found committed", "committed now", "rolled back now", "never prepared", "rolled back by the server".
std::string_view Describe(BranchEnd e);

struct SettleRequest {
  DriverXaId id;
  // The server's id of the session that sent the branch's XA PREPARE or XA COMMIT
  // (XATrx::SessionId); 0 when unknown, and then nothing can be proven.
  uint64_t sessionId = 0;
  // The node that session was opened to and when (XATrx::SessionNode, SessionOpened). Only that
  // node can prove how the branch ended: on another (a sequential DSN after a failover) a branch
  // not listed stays in doubt. A server that started after the session opened holds none of the
  // sessions of before: the id then names another session, which is never killed, and a branch
  // not listed stays in doubt too (its crash recovery may have lost a prepared one).
  std::string node{};
  mysql::SessionTime sessionOpened{};
  // A one-phase commit (XA COMMIT ... ONE PHASE) cut short: a crash may bring it back prepared, and
  // one not listed has committed or never been prepared, so it stays in doubt.
  bool onePhase = false;
  // True when the branch's move is recorded in the source of truth and so must commit.
  bool commit = false;
  // The failed XA COMMIT was answered with a rollback (XA_RBROLLBACK and the like): a branch no
  // longer listed was then rolled back, not committed.
  bool answeredRollback = false;
  // Sent as "SET innodb_commit_seq" before "XA COMMIT"; empty on a server without commit timestamps.
  std::optional<int64_t> commitTs{};
  // Ride-through mode: a failed attempt is tried again, with the workers' backoff, until the branch
  // is settled, the server refuses for good or the context ends. Otherwise only the waits on the
  // server (a session that is still there, a branch that a session still holds) are tried again,
  // until `wait` is up; any other failure ends the settling at once.
  bool patient = false;
  std::chrono::milliseconds wait{5000};
  // The servers behind a sharded front (shard_xa.h), where the branch's parts are ended too: the
  // front's own XA COMMIT of a branch whose session has gone ends it in the front's books only,
  // and a branch a backend kept prepared through its restart is no longer listed on the front.
  // Each part is ended there as the settling decides, before the front's: until every shard has
  // answered, nothing is settled. Null or empty: a server that is no such front.
  std::shared_ptr<const ShardServers> shards{};
};

// In the error of SettleBranch when the branch's end cannot be proven by any attempt: the server
// that holds it restarted since, or another node answers, or its session's id names someone else's.
struct SettleUnproven {};

// A context that is already done settles nothing: a stopped run leaves the branch to the next
// start's recovery.
errors::Result<BranchEnd> SettleBranch(const context::Context& ctx, mysql::Pool& db, const SettleRequest& req);

// Whether the server on `session` started after `openedAt`: it then holds none of the sessions of
// before. A server that will not say is taken as the same.
bool ServerStartedSince(const context::Context& ctx, mysql::PooledConn& session, mysql::SessionTime openedAt);

}  // namespace transfer
