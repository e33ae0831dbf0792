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

errors::Error EntryError(std::string message, const errors::Error& cause) {
  return errors::NewWithPayload(message + ": " + cause.Message(), FatalEntry{message}, cause);
}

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
  if (count == expectedCount && sum == expectedSum) return {};
  return errors::Errorf("the account tables hold {} accounts with a total balance of {}, but the configuration implies "
                        "{} accounts of {} each, a total of {}: either prepare did not finish or ran with another "
                        "configuration (run it again), or the server lost rows or balances",
                        count, static_cast<int64_t>(sum) == sum ? fmt::format("{}", static_cast<int64_t>(sum))
                                                                  : std::string("more than 2^63"),
                        expectedCount, conf.initial_balance, expectedSum);
}

}  // namespace

errors::Result<RunAssembly> AssembleRun(const context::Context& ctx, std::shared_ptr<const Config> confPtr,
                                        std::shared_ptr<mysql::Pool> primary, std::shared_ptr<TSO> tso,
                                        const std::string& replicaDsnFlag, const PoolOpener& open) {
  const Config& conf = *confPtr;
  RunAssembly out;
  auto globals = NewGlobals();
  out.metrics = std::make_shared<Metrics>();
  auto sessionHint = NewSessionHint();
  out.app = std::make_unique<App>(conf, *out.metrics);
  auto connector = NewConnector(primary);

  Accounts accounts;
  {
    auto conn = connector->Get(ctx);
    if (!conn) return errors::Fail(conn.error());
    auto read = GetAccounts(ctx, *conn, RouteScan(conf)(), "", "");
    if (!read) return errors::Fail(read.error());
    accounts = std::move(*read);
  }
  if (errors::Error err = CheckDenseIds(accounts)) return errors::Fail(err);
  if (errors::Error err = CheckTotals(accounts, conf)) return errors::Fail(err);
  std::vector<ssot::Record> recs;
  recs.reserve(accounts.size());
  for (const Account& a : accounts) recs.push_back({a.Balance, a.Version});
  // Without enable_ssot nothing ever asks about the past, so only the newest entry is kept.
  auto source = ssot::NewMemSsot(std::move(recs), {.keepHistory = conf.enable_ssot});

  if (conf.session_hint.enabled || conf.replica_session_hint.enabled) {
    if (errors::Error err = sessionHint->Init(ctx, conf, *connector)) return errors::Fail(err);
  }

  const PluginBuilder builder = PluginBuilder(confPtr)
                                    .TSO(tso)
                                    .Globals(globals)
                                    .Metrics(out.metrics)
                                    .Connector(connector)
                                    .Ssot(source)
                                    .SessionHint(sessionHint);
  App& app = *out.app;
  auto add = [&app](bool condition, int64_t instances, const std::function<PluginBuilder::Built()>& build) {
    if (!condition) return;
    for (int64_t i = 0; i < instances; i++) app.Register(build());
  };

  add(conf.check_balance.enabled, conf.check_balance.threads, [&] { return builder.BuildCheckBalance(); });
  add(conf.session_hint.enabled, conf.session_hint.threads, [&] { return builder.BuildCheckSessionHint(); });
  add(conf.flashback_query.enabled, conf.flashback_query.threads, [&] { return builder.BuildCheckFlashback(); });
  add(conf.session_hint.enabled && conf.flashback_query.enabled, conf.session_hint.threads,
      [&] { return builder.BuildCheckFlashbackSessionHint(); });
  add(conf.read_snapshot.enabled, conf.read_snapshot.threads, [&] { return builder.BuildReadSnapshot(); });
  add(conf.read_too_old_snapshot.enabled, conf.read_too_old_snapshot.threads,
      [&] { return builder.BuildReadTooOldSnapshot(); });
  add(conf.read_long.enabled, conf.read_long.threads,
      [&] { return builder.BuildReadLong(conf.read_long.interval, conf.read_long.total); });
  add(conf.transfer_basic.enabled, conf.transfer_basic.threads, [&] { return builder.BuildTransferBasic(); });
  add(conf.transfer_one_phase.enabled, conf.transfer_one_phase.threads,
      [&] { return builder.BuildTransferOnePhase(); });
  add(conf.transfer_two_xa.enabled, conf.transfer_two_xa.threads, [&] { return builder.BuildTransferTwoXA(); });
  add(conf.transfer_large.enabled, conf.transfer_large.threads,
      [&] { return builder.BuildTransferLarge(conf.transfer_large.count); });
  add(conf.transfer_simple.enabled, conf.transfer_simple.threads, [&] { return builder.BuildTransferSimple(); });

  std::shared_ptr<Connector> replica;
  if (conf.replica_read.enabled || conf.check_version.enabled || conf.replica_session_hint.enabled ||
      conf.replica_flashback_query.enabled) {
    std::string dsn = !replicaDsnFlag.empty() ? replicaDsnFlag : conf.replica_read.replica_dsn;
    if (dsn.empty()) return errors::Fail(errors::New("missing replica dsn (-replica-dsn='...')"));
    auto opened = OpenPool(ctx, open, "replica", dsn, out.pools);
    if (!opened) return errors::Fail(opened.error());
    replica = *opened;
  }
  add(conf.replica_read.enabled, conf.replica_read.threads, [&] { return builder.BuildReplicaReadPlugin(replica); });
  add(conf.replica_session_hint.enabled, conf.replica_session_hint.threads,
      [&] { return builder.BuildReplicaSessionHintPlugin(replica); });
  add(conf.replica_flashback_query.enabled, conf.replica_flashback_query.threads,
      [&] { return builder.BuildReplicaFlashbackPlugin(replica); });
  add(conf.replica_session_hint.enabled && conf.replica_flashback_query.enabled, conf.replica_session_hint.threads,
      [&] { return builder.BuildReplicaFlashbackSessionHintPlugin(replica); });
  add(conf.check_version.enabled, conf.check_version.threads, [&] { return builder.BuildCheckVersionPlugin(replica); });

  if (conf.check_cdc.enabled) {
    auto downstream = OpenPool(ctx, open, "downstream", conf.check_cdc.downstream_dsn, out.pools);
    if (!downstream) return errors::Fail(downstream.error());
    add(true, conf.check_cdc.threads, [&] { return builder.BuildCheckCdcPlugin(*downstream); });
  }

  add(conf.run_evict.enabled, 1, [&] { return builder.BuildEvictPlugin(conf.run_evict.interval); });
  add(conf.run_purge.enabled, 1, [&] { return builder.BuildPurgePlugin(conf.run_purge.interval); });
  add(conf.show_status.enabled, 1, [&] { return builder.BuildShowStatusPlugin(conf.show_status.interval); });
  add(conf.heartbeat.enabled, 1, [&] { return builder.BuildHeartbeatPlugin(conf.heartbeat.interval); });
  add(conf.enable_ssot, 1, [&] { return builder.BuildSsotGcPlugin(std::chrono::seconds(60)); });
  return out;
}

}  // namespace transfer
