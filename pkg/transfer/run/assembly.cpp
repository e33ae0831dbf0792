#include "pkg/transfer/run/assembly.h"

#include <algorithm>
#include <functional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "pkg/logutils/ctx.h"
#include "pkg/mysql/dsn.h"
#include "pkg/transfer/core/clock.h"
#include "pkg/transfer/core/config.h"
#include "pkg/transfer/core/connector.h"
#include "pkg/transfer/core/router.h"
#include "pkg/transfer/failure/failure.h"
#include "pkg/transfer/replica/replica_catch_up.h"
#include "pkg/transfer/run/dsn_warning.h"
#include "pkg/transfer/txn/read.h"
#include "pkg/transfer/txn/xa_id.h"

namespace transfer {

namespace {

errors::Error StepFailed(std::string message, const errors::Error& cause) {
  return errors::NewWithPayload(message + ": " + cause.Message(), FailedStep{message}, cause);
}

errors::Result<std::shared_ptr<Connector>> OpenPool(const context::Context& ctx, const PoolOpener& open,
                                                    std::string_view which, std::string_view dsn,
                                                    std::vector<std::shared_ptr<mysql::Pool>>& pools) {
  auto pool = open(dsn);
  if (!pool) return errors::Fail(StepFailed("Connect to replica DB failed.", pool.error()));
  WarnIgnoredDSNParams(logutils::FromContext(ctx), which, dsn);
  (*pool)->SetMaxIdleConns(kMaxIdleConns);
  (*pool)->SetMaxOpenConns(kMaxOpenConns);
  pools.push_back(*pool);
  return NewConnector(*pool);
}

// The source of truth is indexed by account id: the tables must hold ids 0..n-1.
errors::Error CheckDenseIds(const Accounts& accounts) {
  // Compares id with position, so a gap, a duplicate and a wrong order all fail. With ids 0, 1, 3
  // the loop stops at position 2 and reports id 3.
  for (size_t i = 0; i < accounts.size(); i++) {
    if (accounts[i].ID != static_cast<int64_t>(i)) {
      return errors::Errorf("accounts must be numbered from 0 without gaps; found id {} at position {} "
                            "(run prepare first)",
                            accounts[i].ID, i);
    }
  }
  // An empty table passes here; CheckTotals rejects it when row_count is not zero.
  return {};
}

// The checks compare every read with row_count × initial_balance; a table that does not hold that
// would fail the first round with an inconsistency the server never had during the run.
errors::Error CheckTotals(const Accounts& accounts, const Config& conf) {
  const int64_t expectedCount = conf.row_count;
  const int64_t expectedSum = conf.row_count * conf.initial_balance;  // fits: validated at start-up
  const auto count = static_cast<int64_t>(accounts.size());
  __int128 sum = 0;  // INT balances, but a table of any length
  for (const Account& a : accounts) sum += a.Balance;
  if (count == expectedCount && sum == expectedSum) return {};
  return errors::Errorf("the account tables hold {} accounts with a total balance of {}, but the configuration implies "
                        "{} accounts of {} each, a total of {}: either prepare did not finish or ran with another "
                        "configuration, or the server lost rows or balances, or a server behind this one (a shard of "
                        "a sharded front) holds part of a transfer prepared; look first (XA RECOVER on each of those "
                        "servers, scripts/spider.sh sums on the Spider bed), since prepare, run again, would wipe the "
                        "evidence",
                        count, static_cast<int64_t>(sum) == sum ? fmt::format("{}", static_cast<int64_t>(sum))
                                                                  : std::string("more than 2^63"),
                        expectedCount, conf.initial_balance, expectedSum);
}

// The shards must hold the bank between them: shard_dsns that name other servers than the front's
// would have every figure of theirs, and every branch settled there, read elsewhere.
errors::Error CheckShardsHoldTheBank(const std::vector<ShardState>& shards, const Config& conf) {
  int64_t rows = 0;
  std::vector<std::string> each;
  for (const ShardState& s : shards) {
    if (!s.rows) return {};  // a shard that does not answer is for the run to meet
    rows += *s.rows;
    each.push_back(fmt::format("{} {}", s.Label(), *s.rows));
  }
  if (shards.empty() || rows == conf.row_count) return {};
  return errors::Errorf("the front holds the {} accounts of the bank, but the shards hold {} between them ({}): "
                        "shard_dsns must name the servers the front's table lives on",
                        conf.row_count, rows, fmt::join(each, ", "));
}

// A node of a cluster that serves an older state than the one start-up read (a donor, a node
// desynced from the others) would be held to versions it never had: each account must have reached
// the version the start-up read found. Empty once it has; else the figures.
errors::Error CheckReached(const Accounts& read, const Accounts& floor) {
  int64_t below = 0, readSum = 0, floorSum = 0;
  for (size_t i = 0; i < read.size() && i < floor.size(); i++) {
    if (read[i].ID != floor[i].ID) break;  // the totals' check names a table of another shape
    if (read[i].Version >= floor[i].Version) continue;
    below++;
    readSum += read[i].Version;
    floorSum += floor[i].Version;
  }
  if (below == 0) return {};
  return errors::Errorf("it serves an older state than the start-up read: {} of its {} accounts are below the "
                        "versions start-up read (their versions add up to {} there, {} in the start-up read)",
                        below, read.size(), readSum, floorSum);
}

// Reads `pool` until it holds the whole bank (and, with `floor`, every account at least at the
// version `floor` holds), `limit` has passed or `keepWaiting` says no to an answer; every `note`
// names `name` with what it answered last. Returns the last answer's error, empty once the bank is
// whole, or the cancellation.
errors::Error UntilWholeBank(const context::Context& ctx, std::string_view name, mysql::Pool& pool, const Config& conf,
                             std::chrono::milliseconds limit, std::chrono::milliseconds note, std::string_view what,
                             const std::function<bool(const errors::Error&)>& keepWaiting,
                             const Accounts* floor = nullptr) {
  const std::shared_ptr<const Clock> clock = ClockOf(ctx);
  const auto started = clock->Now();
  const auto deadline = started + limit;
  auto nextNote = started + note;
  for (;;) {
    errors::Error err;
    if (auto conn = pool.Get(ctx); !conn) {
      err = conn.error();
    } else if (auto read = ReadAccounts(ctx, *conn, {.tables = RouteScan(conf)()}); !read) {
      err = read.error();
    } else {
      err = CheckTotals(*read, conf);
      if (!err && floor != nullptr) err = CheckReached(*read, *floor);
    }
    if (!err || clock->Now() >= deadline || !keepWaiting(err)) return err;
    if (errors::Error stopped = ctx.Err()) return stopped;
    if (const auto now = clock->Now(); now >= nextNote) {
      nextNote += note;
      logutils::FromContext(ctx).WithoutStack().Info(
          std::string(what),
          {logging::String("node", name),
           logging::Int("waited_s", std::chrono::duration_cast<std::chrono::seconds>(now - started).count()),
           logging::Int("limit_s", std::chrono::duration_cast<std::chrono::seconds>(limit).count()),
           logging::Err(err)});
    }
    if (!clock->SleepFor(ctx, std::chrono::milliseconds(250))) return ctx.Err();
  }
}

// Until `node` holds the whole bank at least as new as the start-up read (`floor`), or
// `wait.limit` has passed; every `wait.note` the node is named, with what it answered last.
errors::Error WaitForWholeBank(const context::Context& ctx, const Node& node, const Config& conf,
                               NodeLoadWait wait, const Accounts& floor) {
  errors::Error err =
      UntilWholeBank(ctx, node.name, *node.pool, conf, wait.limit, wait.note,
                     "Waiting for a node to hold the whole bank.", [](const errors::Error&) { return true; }, &floor);
  if (!err || ctx.Err()) return err;
  return errors::Wrapf(err, "node {} did not hold the whole bank within {}s of the start: {}", node.name,
                       std::chrono::duration_cast<std::chrono::seconds>(wait.limit).count(), err);
}

// A replica or a downstream copy applies the load of prepare a little after the primary: a check
// that read it at once would find the tables or their rows still on their way. The wait is short
// and never ends the start: a copy that lost the load, or cannot be reached, is for its checks to
// judge, and a copy that is merely slower is named.
errors::Error WaitForCopy(const context::Context& ctx, std::string_view which, mysql::Pool& pool, const Config& conf,
                          NodeLoadWait wait) {
  errors::Error err = UntilWholeBank(ctx, which, pool, conf, wait.copyLimit, wait.note,
                                     "Waiting for a copy to hold the whole bank.", [](const errors::Error& e) {
                                       return Classify(e) != FailureClass::kUnavailable;
                                     });
  if (errors::Error stopped = ctx.Err()) return stopped;
  if (err && Classify(err) != FailureClass::kUnavailable) {
    logutils::FromContext(ctx).WithoutStack().Warn(
        "A copy does not hold the whole bank at the start; its checks judge it as it is.",
        {logging::String("copy", which),
         logging::Int("waited_s", std::chrono::duration_cast<std::chrono::seconds>(wait.copyLimit).count()),
         logging::Err(err)});
  }
  return {};
}

// A Galera cluster refuses every XA statement (error 1235): each XA transfer would fail at its
// first round, and a round that cannot run is no finding about the cluster.
errors::Error CheckXaAvailable(const context::Context& ctx, mysql::Executor& conn, const Config& conf,
                               std::span<const PluginRow> catalogue) {
  auto xa = std::ranges::find_if(catalogue, [&](const PluginRow& row) { return row.needs.xa && row.enabled(conf); });
  if (xa == catalogue.end()) return {};
  const std::string_view wanted = xa->section;
  // A server without the variable, or that will not say, is no Galera node.
  auto rows = conn.Query(ctx, "SHOW GLOBAL VARIABLES LIKE 'wsrep_on'");
  if (!rows || !rows->Next()) return {};
  std::string name, value;
  if (rows->Scan(name, value) || (value != "ON" && value != "1")) return {};
  return errors::Errorf("[{}] runs XA transactions, which a Galera cluster refuses (wsrep_on is ON; error 1235, "
                        "\"XA transactions with Galera replication\"): disable the XA transfers ({}) and move money "
                        "with transfer_simple, as examples/galera.toml does",
                        wanted, fmt::join(XaSections(catalogue), ", "));
}

// A check that reads the replica once it has applied the primary's snapshot needs a primary that
// says where its snapshots stand in its binary log; without one its every round would judge nothing.
errors::Error CheckSnapshotPositions(const context::Context& ctx, mysql::Executor& conn, const Config& conf,
                                     std::span<const PluginRow> catalogue) {
  if (!conf.for_mysql) return {};
  auto row = std::ranges::find_if(
      catalogue, [&](const PluginRow& r) { return r.needs.snapshotPositions && r.enabled(conf); });
  if (row == catalogue.end()) return {};
  auto probed = ReadPrimaryAtPosition(ctx, conn, [](mysql::Executor&) { return errors::Result<Accounts>(); });
  if (!probed) return probed.error();
  if (probed->gtid) return {};
  return errors::Errorf("[{}] with for_mysql reads the replica once it has applied the primary's snapshot, and the "
                        "primary says no binary-log position for its snapshots (is its binary log on? log_bin)",
                        row->section);
}

bool AnyEnabled(const Config& conf, std::span<const PluginRow> catalogue,
                const std::function<bool(const PluginRow&)>& which) {
  return std::ranges::any_of(catalogue, [&](const PluginRow& row) { return which(row) && row.enabled(conf); });
}

// The rows that read a replica, in the order of their sections in the file, and in catalogue order
// within one section: the order the sections' replica_dsn are compared in.
std::vector<const PluginRow*> ReplicaRows(std::span<const PluginRow> catalogue) {
  const std::span<const std::string_view> sections = SectionNames();
  const auto place = [&](const PluginRow* row) { return std::ranges::find(sections, row->section) - sections.begin(); };
  std::vector<const PluginRow*> rows;
  for (const PluginRow& row : catalogue) {
    if (row.needs.replica != nullptr) rows.push_back(&row);
  }
  std::ranges::stable_sort(rows, {}, place);
  return rows;
}

// The replica every replica check reads: the flag's; else the one the enabled rows' sections name,
// each in its own replica_dsn; else the first replica section's, enabled or not (replica_read's,
// which named the replica before each section had a key of its own). The checks share one replica,
// so two sections that name different ones are refused.
errors::Result<std::string> ReplicaDsn(const Config& conf, const std::string& flag,
                                       std::span<const PluginRow> catalogue) {
  if (!flag.empty()) return flag;
  const std::vector<const PluginRow*> rows = ReplicaRows(catalogue);
  std::string_view chosenBy;
  std::string chosen;
  for (const PluginRow* row : rows) {
    const std::string& dsn = row->needs.replica(conf);
    if (!row->enabled(conf) || dsn.empty()) continue;
    if (!chosen.empty() && dsn != chosen) {
      return errors::Fail(errors::Errorf("invalid configuration: [{}] and [{}] name different replica_dsn ({} and {}): "
                                         "the replica checks read one replica; name it once, or with -replica-dsn",
                                         chosenBy, row->section, mysql::MaskDSN(chosen), mysql::MaskDSN(dsn)));
    }
    if (chosen.empty()) {
      chosenBy = row->section;
      chosen = dsn;
    }
  }
  if (chosen.empty() && !rows.empty()) chosen = rows.front()->needs.replica(conf);
  return chosen;
}

// What the first enabled row reading a downstream copy names as its DSN, taken as written.
std::string DownstreamDsn(const Config& conf, std::span<const PluginRow> catalogue) {
  for (const PluginRow& row : catalogue) {
    if (row.needs.downstream != nullptr && row.enabled(conf)) return row.needs.downstream(conf);
  }
  return {};
}

// The start-up read of the primary, and what it must show before anything is built on it: XA
// where the plugins need it, snapshot positions where a check needs them, and ids without gaps.
errors::Result<Accounts> ReadStart(const context::Context& ctx, Connector& connector, const Config& conf,
                                   std::span<const PluginRow> catalogue) {
  auto conn = connector.Get(ctx);
  if (!conn) return errors::Fail(conn.error());
  auto read = ReadAccounts(ctx, *conn, {.tables = RouteScan(conf)()});
  if (!read) return errors::Fail(read.error());
  if (errors::Error err = CheckXaAvailable(ctx, *conn, conf, catalogue)) return errors::Fail(err);
  if (errors::Error err = CheckSnapshotPositions(ctx, *conn, conf, catalogue)) return errors::Fail(err);
  if (errors::Error err = CheckDenseIds(*read)) return errors::Fail(err);
  return read;
}

// The whole bank at the start: its total on the front, the shards' part of it, logged, and on every
// node of a cluster at least as new as `accounts`, the start-up read.
errors::Error CheckWholeBank(const context::Context& ctx, const Config& conf, const Accounts& accounts,
                             mysql::Pool* primary, const std::vector<Node>& nodes, NodeLoadWait wait,
                             RunAssembly& out) {
  if (!out.shards->empty()) {
    out.shardsAtStart = ReadShardStates(ctx, *out.shards, primary);
    for (const std::string& line : ShardLines(out.shardsAtStart)) logutils::FromContext(ctx).Info(line);
  }
  if (errors::Error err = CheckTotals(accounts, conf)) {
    if (const std::string held = PreparedOnShards(out.shardsAtStart); !held.empty()) {
      return errors::Wrapf(err, "{}; the shards hold XA branches prepared: {}", err, held);
    }
    return err;
  }
  if (errors::Error err = CheckShardsHoldTheBank(out.shardsAtStart, conf)) return err;
  for (const Node& node : nodes) {
    if (errors::Error err = WaitForWholeBank(ctx, node, conf, wait, accounts)) return err;
  }
  return {};
}

// What start-up read is the floor of what every later read must find.
void SeedAcked(const Accounts& accounts, const Config& conf, std::shared_ptr<const Clock> clock, RunAssembly& out) {
  out.acked = std::make_shared<Acked>(conf.row_count, std::move(clock));
  for (const Account& a : accounts) {
    out.acked->Seed(a.ID, a.Version, a.Balance);
    // The count at the end counts this process's transfers: the other shares add to theirs.
    if (conf.shard.Holds(a.ID)) out.versionsAtStart += a.Version;
  }
}

// The source of truth, seeded with `accounts`, which are gone once it is built: over many accounts
// the three together were the run's peak.
std::shared_ptr<ssot::Source> NewSourceOfTruth(Accounts accounts, const Config& conf,
                                               std::span<const PluginRow> catalogue) {
  std::vector<ssot::Record> recs;
  recs.reserve(accounts.size());
  for (const Account& a : accounts) recs.push_back({a.Balance, a.Version});
  Accounts().swap(accounts);
  // Without enable_ssot nothing ever asks about the past, so only the newest entry is kept; and
  // nothing asks at all, so where no transfer records its moves either the source holds no
  // account: a stray move would fail loudly as out of range.
  const bool recorded = conf.enable_ssot || AnyEnabled(conf, catalogue, [](const PluginRow& row) {
                          return row.kind == PluginKind::kTransfer &&
                                 row.traits.ssot != PluginTraits::Ssot::kNotRecorded &&
                                 !row.traits.recordsOnlyWithSsot;
                        });
  if (!recorded) std::vector<ssot::Record>().swap(recs);
  return ssot::NewMemSsot(std::move(recs), {.keepHistory = conf.enable_ssot});
}

// The services every node's share alike; the copies' pools are opened after.
Services SharedServices(std::shared_ptr<const Config> conf, std::shared_ptr<Connector> connector,
                        std::shared_ptr<TSO> tso, std::shared_ptr<SessionHint> sessionHint,
                        const std::vector<Node>& nodes, const RunAssembly& out) {
  return {.connector = std::move(connector),
          .tso = std::move(tso),
          .sourceTruth = out.sourceTruth,
          .conf = std::move(conf),
          .globals = NewGlobals(),
          .metrics = out.metrics,
          .sessionHint = std::move(sessionHint),
          .journal = out.journal,
          .replica = nullptr,
          .downstream = nullptr,
          .xaTag = NewXaProcessTag(),
          .acked = out.acked,
          .node = 0,
          .nodes = std::max<int>(1, static_cast<int>(nodes.size())),
          .copies = nullptr,
          .shardServers = out.shards,
          .transferHold = &out.app->Gate(),
          .versionsAtStart = out.versionsAtStart};
}

// The replica and the downstream copy the enabled rows read, each opened and waited for briefly.
errors::Error OpenCopies(const context::Context& ctx, const Config& conf, std::span<const PluginRow> catalogue,
                         const std::string& replicaDsnFlag, const PoolOpener& open, NodeLoadWait wait,
                         Services& shared, RunAssembly& out) {
  const bool needsReplica = AnyEnabled(conf, catalogue, [](const PluginRow& r) { return r.needs.replica; });
  const bool needsDownstream = AnyEnabled(conf, catalogue, [](const PluginRow& r) { return r.needs.downstream; });
  if (needsReplica) {
    auto dsn = ReplicaDsn(conf, replicaDsnFlag, catalogue);
    if (!dsn) return dsn.error();
    if (dsn->empty()) return errors::New("missing replica dsn (-replica-dsn='...')");
    auto opened = OpenPool(ctx, open, "replica", *dsn, out.pools);
    if (!opened) return opened.error();
    shared.replica = *opened;
    if (errors::Error err = WaitForCopy(ctx, "replica", *out.pools.back(), conf, wait)) return err;
  }
  if (needsDownstream) {
    auto opened = OpenPool(ctx, open, "downstream", DownstreamDsn(conf, catalogue), out.pools);
    if (!opened) return opened.error();
    shared.downstream = *opened;
    if (errors::Error err = WaitForCopy(ctx, "downstream", *out.pools.back(), conf, wait)) return err;
  }
  if (needsReplica || needsDownstream) out.copies = shared.copies = std::make_shared<CopyWatches>(ClockOf(ctx));
  return {};
}

// One set of services per node, differing only in the connector its plugins use for the primary;
// one set for a single server. A check that found an account below an acknowledged commit reads it
// again on the node that acknowledged it; a commit's report names its transfers.
void ServicesPerNode(Services shared, const std::vector<Node>& nodes, std::shared_ptr<Causality> causality,
                     RunAssembly& out) {
  for (const Node& node : nodes) {
    out.services.push_back(std::make_unique<Services>(shared));
    out.services.back()->connector = NewConnector(node.pool);
    out.services.back()->node = static_cast<int>(out.nodeNames.size());
    out.nodeNames.push_back(node.name);
  }
  if (out.services.empty()) {
    out.services.push_back(std::make_unique<Services>(std::move(shared)));
    out.nodeNames.emplace_back();
  }
  auto cluster = std::make_shared<Cluster>();
  cluster->causality = std::move(causality);
  for (size_t i = 0; i < out.services.size(); i++) {
    cluster->nodes.push_back({out.nodeNames[i], out.services[i]->connector});
  }
  for (const auto& services : out.services) {
    services->cluster = cluster;
    services->traces = out.app->SharedTraces();
  }
}

// Every instance of every enabled row, in catalogue order; instance i of a row on node i mod n.
void RegisterPlugins(const Config& conf, std::span<const PluginRow> catalogue, RunAssembly& out) {
  for (const PluginRow& row : catalogue) {
    if (!row.enabled(conf)) continue;
    const int64_t instances = row.threads ? row.threads(conf) : 1;
    for (int64_t i = 0; i < instances; i++) {
      const size_t node = static_cast<size_t>(i) % out.services.size();
      out.app->Register(NewPlugin(row, *out.services[node]), out.nodeNames[node]);
    }
  }
}

}  // namespace

errors::Result<RunAssembly> AssembleRun(const context::Context& ctx, std::shared_ptr<const Config> confPtr,
                                        std::shared_ptr<mysql::Pool> primary, std::shared_ptr<TSO> tso,
                                        const std::string& replicaDsnFlag, const PoolOpener& open,
                                        const std::vector<Node>& nodes, NodeLoadWait nodeLoadWait,
                                        std::span<const PluginRow> catalogue, std::shared_ptr<Causality> causality,
                                        std::shared_ptr<const ShardServers> shards) {
  const Config& conf = *confPtr;
  RunAssembly out;
  if (shards != nullptr) out.shards = std::move(shards);
  out.metrics = std::make_shared<Metrics>();
  // Start-up, the runner and every round keep the time of the caller's context.
  const std::shared_ptr<const Clock> clock = ClockOf(ctx);
  out.app = std::make_unique<App>(conf, *out.metrics, clock);
  auto connector = NewConnector(primary);

  auto accounts = ReadStart(ctx, *connector, conf, catalogue);
  if (!accounts) return errors::Fail(accounts.error());
  if (errors::Error err = CheckWholeBank(ctx, conf, *accounts, primary.get(), nodes, nodeLoadWait, out)) {
    return errors::Fail(err);
  }
  SeedAcked(*accounts, conf, clock, out);
  out.sourceTruth = NewSourceOfTruth(std::move(*accounts), conf, catalogue);
  // What the transfers themselves saw: it explains a wrong total without the history, and names the
  // transfer whose acknowledged commit a later read did not find.
  out.journal = std::make_shared<Journal>();

  auto sessionHint = NewSessionHint();
  if (AnyEnabled(conf, catalogue, [](const PluginRow& row) { return row.needs.partitions; })) {
    if (errors::Error err = sessionHint->Init(ctx, conf, *connector)) return errors::Fail(err);
  }
  Services shared = SharedServices(confPtr, connector, tso, sessionHint, nodes, out);
  if (errors::Error err = OpenCopies(ctx, conf, catalogue, replicaDsnFlag, open, nodeLoadWait, shared, out)) {
    return errors::Fail(err);
  }
  ServicesPerNode(std::move(shared), nodes, std::move(causality), out);
  RegisterPlugins(conf, catalogue, out);
  return out;
}

}  // namespace transfer
