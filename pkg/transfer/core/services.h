// The services every plugin instance works with: the primary database, the timestamp source, the
// source of truth, the configuration, the process globals, the round counters, the partition list,
// the journal of committed transfers and, when a check needs them, the replica and the downstream
// copy. The clock is the context's (clock.h): the runner hands its own to every round.
//
// The run owns one Services (one per node when the instances are spread over a cluster's nodes) and
// hands it to every instance by reference; it outlives them all. The objects it points to are
// thread-safe or read-only after start-up.
#pragma once

#include <memory>
#include <string>

#include "pkg/ssot/ssot.h"
#include "pkg/transfer/core/acked.h"
#include "pkg/transfer/core/clock.h"
#include "pkg/transfer/core/cluster.h"
#include "pkg/transfer/core/config.h"
#include "pkg/transfer/core/connector.h"
#include "pkg/transfer/core/globals.h"
#include "pkg/transfer/core/shard_servers.h"
#include "pkg/transfer/core/transfer_hold.h"
#include "pkg/transfer/core/tso.h"

namespace transfer {

// Kept by layers above this one; a plugin that uses one includes its header.
class Metrics;      // observe/metrics.h
class Journal;      // observe/journal.h
class SessionHint;  // txn/session_hint.h
class CopyWatches;  // replica/copy_watch.h
class TraceBook;    // observe/round_tag.h

struct Services {
  std::shared_ptr<Connector> connector;
  std::shared_ptr<TSO> tso;
  std::shared_ptr<ssot::Source> sourceTruth;
  std::shared_ptr<const Config> conf;
  std::shared_ptr<Globals> globals;
  std::shared_ptr<Metrics> metrics;
  std::shared_ptr<const SessionHint> sessionHint;
  // Where transfers note what they committed, on a server whose history is not recorded; may be null.
  std::shared_ptr<Journal> journal;
  // The replica's pool, when a replica check runs; else null.
  std::shared_ptr<Connector> replica;
  // The downstream copy's pool, when check_cdc runs; else null.
  std::shared_ptr<Connector> downstream;
  // This process's part of every XA id it makes (xa_id.h), so that two drivers never collide.
  std::string xaTag{};
  // What acknowledged commits left on each account (acked.h); every transfer records, the checks of
  // the latest state compare.
  std::shared_ptr<Acked> acked{};
  // Which node of a multi-address DSN these services reach (0 .. nodes - 1), as Acked records it.
  int node = 0;
  int nodes = 1;
  // Every node with its name and pool (one entry on a single server), so that a check can read again
  // where a commit was acknowledged; null where none was assembled.
  std::shared_ptr<const Cluster> cluster{};
  // The names of the run's transfers (the workers' trace ids), for a report made at a commit; may be null.
  std::shared_ptr<const TraceBook> traces{};
  // Whether the replica and the downstream copy still apply the primary's changes; null without them.
  std::shared_ptr<CopyWatches> copies{};
  // The servers behind a sharded front (shard_dsns), where XA branches are settled; empty for a
  // server that is no such front.
  std::shared_ptr<const ShardServers> shardServers = std::make_shared<const ShardServers>();
  // The runner's gate of the transfer rounds, for a check that reads with none in flight; null
  // where there is no runner (a test's services).
  TransferHold* transferHold = nullptr;
  // The sum of every account's version as start-up read it: each transfer since adds two.
  int64_t versionsAtStart = 0;
};

}  // namespace transfer
