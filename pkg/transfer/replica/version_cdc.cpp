#include "pkg/transfer/replica/version_cdc.h"

#include <chrono>

#include "pkg/log/log.h"
#include "pkg/logutils/ctx.h"
#include "pkg/transfer/checks/check_read.h"
#include "pkg/transfer/core/pause.h"
#include "pkg/transfer/core/rand.h"
#include "pkg/transfer/core/router.h"
#include "pkg/transfer/failure/err.h"
#include "pkg/transfer/failure/failure.h"
#include "pkg/transfer/observe/metrics.h"
#include "pkg/transfer/replica/copy_watch.h"
#include "pkg/transfer/txn/read.h"

namespace transfer {

namespace {

// Sends the read to a replica of the server that receives it.
constexpr std::string_view kReplicaRoutingHint = "/*+ZOAK:SLAVE()*/";

// Keeps each instance to a few dozen full reads of the downstream copy per second.
constexpr std::chrono::milliseconds kCdcPause{30};

}  // namespace

errors::Error CheckVersionRound(const Services& s, const context::Context& ctx, const std::string&) {
  const Config& conf = *s.conf;
  if (conf.for_mysql) return {};
  const int64_t id = RandIntn(conf.row_count);
  const std::string table = RoutePoint(conf)(id);

  auto masterConn = OpenCheckSession(ctx, s.connector->Raw());
  if (!masterConn) return masterConn.error();
  auto slaveConn = OpenCheckSession(ctx, s.replica->Raw());
  if (!slaveConn) return slaveConn.error();
  auto master = GetAccount(ctx, *masterConn, table, id, "");
  if (!master) return MapReadFailure(ctx, master.error(), "GetAccount master failed");
  auto slave = GetAccount(ctx, *slaveConn, table, id, kReplicaRoutingHint);
  if (!slave) return MapReadFailure(ctx, slave.error(), "GetAccount slave failed");
  if (master->ID != slave->ID) return Inconsistencyf("id not match: {} vs {}", master->ID, slave->ID);
  if (slave->Version < master->Version) {
    return NewAnomaly(
        fmt::format("inconsistency: slave version is earlier than master (id = {}, master version = {}, slave version "
                    "= {})",
                    id, master->Version, slave->Version),
        {"stale_routed_read", {id},
         fmt::format("a read routed to the replica returned account {} at version {} after the primary had reached "
                     "version {}",
                     id, slave->Version, master->Version)});
  }
  CountCheckedRead(ctx);
  // A replica that stopped applying serves old versions that pass this check for ever.
  if (s.copies) return s.copies->replica.Look(ctx, s.replica->Raw(), s.connector->Raw(), s.xaTag);
  return {};
}

errors::Error CheckCdcRound(const Services& s, const context::Context& ctx, const std::string&) {
  const Config& conf = *s.conf;
  const CheckedRead r{.opening = "START TRANSACTION READ ONLY",
                      .snapshotTs = std::nullopt,
                      .read = {.tables = RouteScan(conf)()},
                      .what = "read downstream DB failed"};
  errors::Error err = RunCheck(ctx, s.downstream->Raw(), r, [&](const Accounts& accounts) -> errors::Error {
    if (static_cast<int64_t>(accounts.size()) != conf.row_count) {
      return NewAnomaly(
          fmt::format("[check cdc]Inconsistency Detected: result size not match (expected: {}, actual: {})",
                      conf.row_count, accounts.size()),
          {"copy_rows", {},
           fmt::format("the downstream copy holds {} accounts, {} expected: rows were lost or added on the way",
                       accounts.size(), conf.row_count)});
    }
    int64_t total = 0;
    for (const Account& a : accounts) total += a.Balance;
    const int64_t expectTotal = conf.row_count * conf.initial_balance;
    if (total == expectTotal) return {};
    Anomaly a("copy_total", {},
              fmt::format("the downstream copy's accounts add up to {}, {} expected ({:+}): a change was lost or "
                          "applied twice on the way",
                          total, expectTotal, total - expectTotal));
    a.rows = accounts;
    a.expected = expectTotal;
    a.sum = total;
    return NewAnomaly(fmt::format("[check cdc]Inconsistency Detected: total balances not match (expect total balance "
                                  "= {}, slave total balance = {})",
                                  expectTotal, total),
                      std::move(a));
  });
  if (err) return err;
  // A copy that stopped applying keeps a whole total for ever; only it can say that it stopped.
  if (s.copies) {
    if (errors::Error stopped = s.copies->downstream.Look(ctx, s.downstream->Raw(), s.connector->Raw(), s.xaTag)) {
      return stopped;
    }
  }
  Pause(ctx, kCdcPause);
  return {};
}

}  // namespace transfer
