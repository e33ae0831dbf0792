/*
 * Checks the account tables, builds the objects a run shares and registers the configured plugin
 * instances with the App, without starting them. AssembleRun reads the accounts through the
 * primary, refuses tables or a server the run could not work with, and then waits for the given
 * nodes to hold the whole bank. The rows it read become the source of truth, so the checks on them
 * have to pass before it is built. Registration comes after that and spreads instances over the
 * nodes. The first error ends the assembly.
 */
#include "pkg/transfer/assembly.h"

#include <fmt/format.h>

#include "pkg/logutils/ctx.h"
#include "pkg/transfer/config.h"
#include "pkg/transfer/connector.h"
#include "pkg/transfer/dsn_warning.h"
#include "pkg/transfer/plugin_builder.h"
#include "pkg/transfer/read.h"
#include "pkg/transfer/router.h"

namespace transfer {

namespace {

// The error text carries the cause, while the FatalEntry payload holds the bare message: "Open
// failed." with the cause "timeout" reads "Open failed.: timeout", and the payload stays "Open
// failed.".
errors::Error EntryError(std::string message, const errors::Error& cause) {
  return errors::NewWithPayload(message + ": " + cause.Message(), FatalEntry{message}, cause);
}

// On success the pool is both appended to `pools` and handed to the returned connector; when
// opening fails, `pools` is left unchanged. `which` only labels the warning about DSN parameters.
errors::Result<std::shared_ptr<Connector>> OpenPool(const context::Context& ctx, const PoolOpener& open,
                                                    std::string_view which, std::string_view dsn,
                                                    std::vector<std::shared_ptr<mysql::Pool>>& pools) {
  auto pool = open(dsn);
  if (!pool) return errors::Fail(EntryError("Connect to replica DB failed.", pool.error()));
  WarnIgnoredDSNParams(logutils::FromContext(ctx), which, dsn);
  (*pool)->SetMaxIdleConns(kMaxIdleConns);
  (*pool)->SetMaxOpenConns(kMaxOpenConns);
  pools.push_back(*pool);
  return NewConnector(*pool);
}

// The source of truth is indexed by account id: the tables must hold ids 0..n-1.
errors::Error CheckDenseIds(const Accounts& accounts) {
  // Compares id with position, so the order of the rows counts too: ids 0, 1, 3 fail at position
  // 2, and 0, 2, 1 fail at position 1. An empty table passes here and is left to CheckTotals.
  for (size_t i = 0; i < accounts.size(); i++) {
    if (accounts[i].ID != static_cast<int64_t>(i)) {
      return errors::Errorf("accounts must be numbered from 0 without gaps; found id {} at position {} "
                            "(run prepare first)",
                            accounts[i].ID, i);
    }
  }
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
  // Transfers move money without changing the total, so single balances are not compared. With 3
  // accounts of 100 each, balances 100, 50, 150 pass; two accounts of 100 and 200 also add up to
  // 300 but fail on the count.
  if (count == expectedCount && sum == expectedSum) return {};
  return errors::Errorf("the account tables hold {} accounts with a total balance of {}, but the configuration implies "
                        "{} accounts of {} each, a total of {}: either prepare did not finish or ran with another "
                        "configuration (run it again), or the server lost rows or balances",
                        count, static_cast<int64_t>(sum) == sum ? fmt::format("{}", static_cast<int64_t>(sum))
                                                                  : std::string("more than 2^63"),
                        expectedCount, conf.initial_balance, expectedSum);
}

// Until `node` holds the whole bank, or `wait` has passed.
errors::Error WaitForWholeBank(const context::Context& ctx, const Node& node, const Config& conf,
                               std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  // Each pass replaces err, so the reason reported at the deadline is that of the latest attempt.
  // A node that cannot be reached or read is retried just like one whose totals are still wrong.
  for (;;) {
    errors::Error err;
    if (auto conn = node.pool->Get(ctx); !conn) {
      err = conn.error();
    } else if (auto read = GetAccounts(ctx, *conn, RouteScan(conf)(), "", ""); !read) {
      err = read.error();
    } else {
      err = CheckTotals(*read, conf);
    }
    if (!err) return {};
    // Tested after an attempt, so the node is tried at least once even with a wait of 0. The
    // deadline does not interrupt a read already under way.
    if (std::chrono::steady_clock::now() >= deadline) {
      return errors::Wrapf(err, "node {} did not hold the whole bank within {}s of the start: {}", node.name,
                           std::chrono::duration_cast<std::chrono::seconds>(wait).count(), err);
    }
    // An ended context stops the waiting early and is returned as its own error, not as a node
    // that lacks data.
    if (!context::SleepFor(ctx, std::chrono::milliseconds(250))) return ctx.Err();
  }
}

// A Galera cluster refuses every XA statement (error 1235): each XA transfer would fail at its
// first round, and a round that cannot run is no finding about the cluster.
errors::Error CheckXaAvailable(const context::Context& ctx, mysql::Executor& conn, const Config& conf) {
  const std::pair<std::string_view, bool> xa[] = {
      {"transfer_basic", conf.transfer_basic.enabled},
      {"transfer_one_phase", conf.transfer_one_phase.enabled},
      {"transfer_two_xa", conf.transfer_two_xa.enabled},
      {"transfer_large", conf.transfer_large.enabled},
  };
  // Becomes the first enabled entry in array order, for the error text: with transfer_one_phase
  // and transfer_large both on, it is transfer_one_phase. When it stays empty, the server is not
  // asked at all.
  std::string_view wanted;
  for (const auto& [name, enabled] : xa) {
    if (enabled && wanted.empty()) wanted = name;
  }
  if (wanted.empty()) return {};
  // A server without the variable, or that will not say, is no Galera node.
  auto rows = conn.Query(ctx, "SHOW GLOBAL VARIABLES LIKE 'wsrep_on'");
  if (!rows || !rows->Next()) return {};
  std::string name, value;
  // Scan returns an error, so a true result means the row could not be read; value is looked at
  // only after a successful scan.
  if (rows->Scan(name, value) || (value != "ON" && value != "1")) return {};
  return errors::Errorf("[{}] runs XA transactions, which a Galera cluster refuses (wsrep_on is ON; error 1235, "
                        "\"XA transactions with Galera replication\"): disable the XA transfers (transfer_basic, "
                        "transfer_one_phase, transfer_two_xa, transfer_large) and move money with transfer_simple, as "
                        "examples/galera.toml does",
                        wanted);
}

}  // namespace

errors::Result<RunAssembly> AssembleRun(const context::Context& ctx, std::shared_ptr<const Config> confPtr,
                                        std::shared_ptr<mysql::Pool> primary, std::shared_ptr<TSO> tso,
                                        const std::string& replicaDsnFlag, const PoolOpener& open,
                                        const std::vector<Node>& nodes, std::chrono::milliseconds nodeLoadWait) {
  const Config& conf = *confPtr;
  RunAssembly out;
  auto globals = NewGlobals();
  out.metrics = std::make_shared<Metrics>();
  auto sessionHint = NewSessionHint();
  // App stores plain references to the config and the metrics, so both must outlive it. The
  // metrics travel in `out`; the config lives as long as someone shares confPtr.
  out.app = std::make_unique<App>(conf, *out.metrics);
  auto connector = NewConnector(primary);

  Accounts accounts;
  {
    // The scan and the XA check share this connection. The block ends its scope before the waits
    // for the nodes, which can be long.
    auto conn = connector->Get(ctx);
    if (!conn) return errors::Fail(conn.error());
    auto read = GetAccounts(ctx, *conn, RouteScan(conf)(), "", "");
    if (!read) return errors::Fail(read.error());
    accounts = std::move(*read);
    if (errors::Error err = CheckXaAvailable(ctx, *conn, conf)) return errors::Fail(err);
  }
  // Totals alone would not do: ids 1, 2, 3 with the right balances add up correctly, yet the
  // source of truth would file each account under the wrong id.
  if (errors::Error err = CheckDenseIds(accounts)) return errors::Fail(err);
  if (errors::Error err = CheckTotals(accounts, conf)) return errors::Fail(err);
  // The nodes are waited for one after another, each with the full nodeLoadWait: three nodes and a
  // wait of 10 s can take about 30 s.
  for (const Node& node : nodes) {
    if (errors::Error err = WaitForWholeBank(ctx, node, conf, nodeLoadWait)) return errors::Fail(err);
  }
  std::vector<ssot::Record> recs;
  recs.reserve(accounts.size());
  // The position in recs becomes the account id in the source of truth, which holds only because
  // CheckDenseIds has passed.
  for (const Account& a : accounts) recs.push_back({a.Balance, a.Version});
  // Without enable_ssot nothing ever asks about the past, so only the newest entry is kept.
  auto source = ssot::NewMemSsot(std::move(recs), {.keepHistory = conf.enable_ssot});
  out.sourceTruth = source;
  // Without the history, a wrong total is explained from what the transfers themselves saw.
  if (!conf.enable_ssot) out.journal = std::make_shared<Journal>();

  // The replica variant needs this as well, even when session_hint itself is off. Init goes
  // through the primary's connector and has to succeed before any plugin is registered.
  if (conf.session_hint.enabled || conf.replica_session_hint.enabled) {
    if (errors::Error err = sessionHint->Init(ctx, conf, *connector)) return errors::Fail(err);
  }

  // out.journal is null when enable_ssot is set, so plugins get either a source with history or a
  // journal.
  const PluginBuilder builder = PluginBuilder(confPtr)
                                    .TSO(tso)
                                    .Globals(globals)
                                    .Metrics(out.metrics)
                                    .Connector(connector)
                                    .Ssot(source)
                                    .SessionHint(sessionHint)
                                    .Journal(out.journal);
  // One builder per node, differing only in the connector its plugins use for the primary.
  std::vector<std::pair<std::string, PluginBuilder>> perNode;
  for (const Node& node : nodes) perNode.emplace_back(node.name, builder.Connector(NewConnector(node.pool)));
  // Without nodes, one unnamed entry stands for the primary. It also keeps perNode from being
  // empty, which the modulo in `add` relies on; App::NodeTotals skips workers with an empty name.
  if (perNode.empty()) perNode.emplace_back("", builder);
  App& app = *out.app;
  // Calls build once per instance, so each worker gets a plugin of its own. Instances go round the
  // nodes, starting from the first one in every call: 5 instances on 3 nodes land on 0, 1, 2, 0,
  // 1. A count of zero or less registers nothing.
  auto add = [&app, &perNode](bool condition, int64_t instances,
                              const std::function<PluginBuilder::Built(const PluginBuilder&)>& build) {
    if (!condition) return;
    for (int64_t i = 0; i < instances; i++) {
      const auto& [name, b] = perNode[static_cast<size_t>(i) % perNode.size()];
      app.Register(build(b), name);
    }
  };

  add(conf.check_balance.enabled, conf.check_balance.threads,
      [&](const PluginBuilder& b) { return b.BuildCheckBalance(); });
  add(conf.session_hint.enabled, conf.session_hint.threads,
      [&](const PluginBuilder& b) { return b.BuildCheckSessionHint(); });
  add(conf.flashback_query.enabled, conf.flashback_query.threads,
      [&](const PluginBuilder& b) { return b.BuildCheckFlashback(); });
  // An extra set of workers beside the two above, sized by session_hint alone: with
  // session_hint.threads 4 and flashback_query.threads 2, the three calls register 4, 2 and 4
  // instances.
  add(conf.session_hint.enabled && conf.flashback_query.enabled, conf.session_hint.threads,
      [&](const PluginBuilder& b) { return b.BuildCheckFlashbackSessionHint(); });
  add(conf.read_snapshot.enabled, conf.read_snapshot.threads,
      [&](const PluginBuilder& b) { return b.BuildReadSnapshot(); });
  add(conf.read_too_old_snapshot.enabled, conf.read_too_old_snapshot.threads,
      [&](const PluginBuilder& b) { return b.BuildReadTooOldSnapshot(); });
  add(conf.read_long.enabled, conf.read_long.threads,
      [&](const PluginBuilder& b) { return b.BuildReadLong(conf.read_long.interval, conf.read_long.total); });
  add(conf.transfer_basic.enabled, conf.transfer_basic.threads,
      [&](const PluginBuilder& b) { return b.BuildTransferBasic(); });
  add(conf.transfer_one_phase.enabled, conf.transfer_one_phase.threads,
      [&](const PluginBuilder& b) { return b.BuildTransferOnePhase(); });
  add(conf.transfer_two_xa.enabled, conf.transfer_two_xa.threads,
      [&](const PluginBuilder& b) { return b.BuildTransferTwoXA(); });
  add(conf.transfer_large.enabled, conf.transfer_large.threads,
      [&](const PluginBuilder& b) { return b.BuildTransferLarge(conf.transfer_large.count); });
  add(conf.transfer_simple.enabled, conf.transfer_simple.threads,
      [&](const PluginBuilder& b) { return b.BuildTransferSimple(); });

  // Stays null when no replica check is enabled. The conditions of the calls below are then false
  // too, so build is not called and no plugin receives the null connector.
  std::shared_ptr<Connector> replica;
  if (conf.replica_read.enabled || conf.check_version.enabled || conf.replica_session_hint.enabled ||
      conf.replica_flashback_query.enabled) {
    // The flag wins over the configuration. The DSN is taken from the replica_read section even
    // when that check is off and another one needs the replica.
    std::string dsn = !replicaDsnFlag.empty() ? replicaDsnFlag : conf.replica_read.replica_dsn;
    if (dsn.empty()) return errors::Fail(errors::New("missing replica dsn (-replica-dsn='...')"));
    auto opened = OpenPool(ctx, open, "replica", dsn, out.pools);
    if (!opened) return errors::Fail(opened.error());
    replica = *opened;
  }
  add(conf.replica_read.enabled, conf.replica_read.threads,
      [&](const PluginBuilder& b) { return b.BuildReplicaReadPlugin(replica); });
  add(conf.replica_session_hint.enabled, conf.replica_session_hint.threads,
      [&](const PluginBuilder& b) { return b.BuildReplicaSessionHintPlugin(replica); });
  add(conf.replica_flashback_query.enabled, conf.replica_flashback_query.threads,
      [&](const PluginBuilder& b) { return b.BuildReplicaFlashbackPlugin(replica); });
  // As on the primary, the combined check needs both settings and takes its thread count from the
  // session hint.
  add(conf.replica_session_hint.enabled && conf.replica_flashback_query.enabled, conf.replica_session_hint.threads,
      [&](const PluginBuilder& b) { return b.BuildReplicaFlashbackSessionHintPlugin(replica); });
  add(conf.check_version.enabled, conf.check_version.threads,
      [&](const PluginBuilder& b) { return b.BuildCheckVersionPlugin(replica); });

  if (conf.check_cdc.enabled) {
    // The downstream gets a pool of its own, kept in out.pools next to the replica's if there is
    // one. It is opened only for check_cdc.
    auto downstream = OpenPool(ctx, open, "downstream", conf.check_cdc.downstream_dsn, out.pools);
    if (!downstream) return errors::Fail(downstream.error());
    add(true, conf.check_cdc.threads, [&](const PluginBuilder& b) { return b.BuildCheckCdcPlugin(*downstream); });
  }

  // From here on there is one instance per plugin however many nodes there are, so it gets the
  // first node's connector, or the primary's when no nodes were given.
  add(conf.run_evict.enabled, 1, [&](const PluginBuilder& b) { return b.BuildEvictPlugin(conf.run_evict.interval); });
  add(conf.run_purge.enabled, 1, [&](const PluginBuilder& b) { return b.BuildPurgePlugin(conf.run_purge.interval); });
  add(conf.show_status.enabled, 1,
      [&](const PluginBuilder& b) { return b.BuildShowStatusPlugin(conf.show_status.interval); });
  add(conf.heartbeat.enabled, 1,
      [&](const PluginBuilder& b) { return b.BuildHeartbeatPlugin(conf.heartbeat.interval); });
  // Registered only when history is kept: otherwise each transfer overwrites the newest entry of
  // its accounts and there is nothing to trim.
  add(conf.enable_ssot, 1, [&](const PluginBuilder& b) { return b.BuildSsotGcPlugin(std::chrono::seconds(60)); });
  return out;
}

}  // namespace transfer
