// The assembly of the `run` command: the shared services, the source of truth seeded from the
// tables as they stand, the partition list when a session-hint check needs it, the replica and
// downstream pools when a check needs them, and every plugin instance of the catalogue, registered
// in catalogue order. Runs once on the main thread before any worker exists.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "pkg/context/context.h"
#include "pkg/errors/errors.h"
#include "pkg/mysql/pool.h"
#include "pkg/ssot/ssot.h"
#include "pkg/transfer/core/tso.h"
#include "pkg/transfer/observe/journal.h"
#include "pkg/transfer/observe/metrics.h"
#include "pkg/transfer/replica/copy_watch.h"
#include "pkg/transfer/run/app.h"
#include "pkg/transfer/run/catalogue.h"
#include "pkg/transfer/run/shard_evidence.h"

namespace transfer {

struct Config;

struct RunAssembly {
  // The services the plugins hold by reference: one, or one per node. First, so that they go last.
  std::vector<std::unique_ptr<Services>> services;
  // What each of `services` reaches ("host:port"), in the same order; empty for a single server.
  std::vector<std::string> nodeNames;
  std::unique_ptr<App> app;
  std::shared_ptr<Metrics> metrics;
  // The replica and downstream pools, open for the whole run.
  std::vector<std::shared_ptr<mysql::Pool>> pools;
  std::shared_ptr<ssot::Source> sourceTruth;
  // The transfers' journal.
  std::shared_ptr<Journal> journal;
  // What acknowledged commits left on each account, seeded with what start-up read.
  std::shared_ptr<Acked> acked;
  // The sum of every account's version as start-up read it (of this process's share's, with one):
  // each transfer since adds two.
  int64_t versionsAtStart = 0;
  // The watch over the replica and the downstream copy, when a check reads one (else null).
  std::shared_ptr<CopyWatches> copies;
  // The servers behind a sharded front (shard_dsns), and what each held at the start; empty lists
  // for a server that is no such front.
  std::shared_ptr<const ShardServers> shards = std::make_shared<const ShardServers>();
  std::vector<ShardState> shardsAtStart;
};

// The step of the assembly that failed, in the words the last line of a start that failed begins
// with ("Connect to replica DB failed."), before the cause.
struct FailedStep {
  std::string message;
};

using PoolOpener = std::function<errors::Result<std::shared_ptr<mysql::Pool>>(std::string_view dsn)>;

// One node of a cluster that the DSN names with several addresses, and its own pool.
struct Node {
  std::string name;  // "host:port"
  std::shared_ptr<mysql::Pool> pool;
};

// How long start-up waits for each node to hold the whole bank: a node of a cluster applies the
// load of `prepare`, made on the first node, a little later, and a check reading it before would
// report rows that are only on their way. `note`: how often a long wait names the node it waits
// for (a node that is down is otherwise a minute of silence).
// `copyLimit`: how long it waits for a replica or a downstream copy the same way; after it the run
// starts anyway, and the copy's checks judge it.
struct NodeLoadWait {
  std::chrono::milliseconds limit{60'000};
  std::chrono::milliseconds note{10'000};
  std::chrono::milliseconds copyLimit{10'000};
};
inline constexpr NodeLoadWait kNodeLoadWait{};

// `replicaDsnFlag` is the -replica-dsn value. `open` opens the replica and downstream pools.
// Start-up reads through `primary`. The plugins are `catalogue`'s enabled rows, in its order. With
// `nodes`, the instances of each plugin are bound to them in turn (instance i to node i mod n), so
// that every node carries load; without, all use primary. `causality`: what the nodes' sessions show
// of their causality setting (with causal_reads), for the diagnosis of a stale read. `shards` are
// the servers behind a sharded front (OpenShardServers): each one's sums and branches are read and
// logged at the start, and a bank that is not whole names the branches they hold prepared.
errors::Result<RunAssembly> AssembleRun(const context::Context& ctx, std::shared_ptr<const Config> conf,
                                        std::shared_ptr<mysql::Pool> primary, std::shared_ptr<TSO> tso,
                                        const std::string& replicaDsnFlag, const PoolOpener& open,
                                        const std::vector<Node>& nodes = {},
                                        NodeLoadWait nodeLoadWait = kNodeLoadWait,
                                        std::span<const PluginRow> catalogue = Catalogue(),
                                        std::shared_ptr<Causality> causality = nullptr,
                                        std::shared_ptr<const ShardServers> shards = nullptr);

}  // namespace transfer
