#include "pkg/transfer/version_cdc.h"

#include <chrono>
#include <thread>

#include "pkg/log/log.h"
#include "pkg/logutils/ctx.h"
#include "pkg/transfer/rand.h"
#include "pkg/transfer/read.h"
#include "pkg/transfer/router.h"

namespace transfer {

namespace {

// Sends the read to a replica of the server that receives it.
constexpr std::string_view kReplicaRoutingHint = "/*+ZOAK:SLAVE()*/";

// Keeps each instance to a few dozen full reads of the downstream copy per second.
constexpr std::chrono::milliseconds kCdcPause{30};

}  // namespace

errors::Error CheckVersionPlugin::Round(const context::Context& ctx, const std::string&) {
  const Config& conf = *base.conf;
  if (conf.for_mysql) return {};
  const logging::Logger log = logutils::FromContext(ctx);
  const int64_t id = RandIntn(conf.row_count);
  const std::string table = RoutePoint(conf)(id);

  auto masterConn = base.connector->Get(ctx);
  if (!masterConn) {
    log.Error("create trx failed.", {logging::Err(masterConn.error())});
    return {};
  }
  auto slaveConn = replica->Get(ctx);
  if (!slaveConn) {
    log.Error("create trx failed.", {logging::Err(slaveConn.error())});
    return {};
  }
  auto master = GetAccount(ctx, *masterConn, table, id, "");
  if (!master) {
    log.Error("GetAccount master failed.", {logging::Err(master.error())});
    return {};
  }
  auto slave = GetAccount(ctx, *slaveConn, table, id, kReplicaRoutingHint);
  if (!slave) {
    log.Error("GetAccount slave failed.", {logging::Err(slave.error())});
    return {};
  }
  if (master->ID != slave->ID) return errors::Errorf("id not match: {} vs {}", master->ID, slave->ID);
  if (slave->Version < master->Version) {
    return errors::Errorf(
        "inconsistency: slave version is earlier than master (id = {}, master version = {}, slave version = {})", id,
        master->Version, slave->Version);
  }
  return {};
}

errors::Error CheckCdcPlugin::Round(const context::Context& ctx, const std::string&) {
  const Config& conf = *base.conf;
  const logging::Logger log = logutils::FromContext(ctx);
  auto conn = replica->Get(ctx);
  if (!conn) {
    log.Error("create trx failed.", {logging::Err(conn.error())});
    return {};
  }
  errors::Result<Accounts> accounts;
  {
    auto tx = conn->BeginReadOnly(ctx);
    if (!tx) {
      log.Error("create trx failed.", {logging::Err(tx.error())});
      return {};
    }
    accounts = GetAccounts(ctx, *tx, RouteScan(conf)(), "", "");
  }  // the transaction ends here, before the judging and the pause
  if (!accounts) {
    log.Error("read downstream DB failed.", {logging::Err(accounts.error())});
    return {};
  }
  if (static_cast<int64_t>(accounts->size()) != conf.row_count) {
    return errors::Errorf("[check cdc]Inconsistency Detected: result size not match (expected: {}, actual: {})",
                          conf.row_count, accounts->size());
  }
  int64_t total = 0;
  for (const Account& a : *accounts) total += a.Balance;
  const int64_t expectTotal = conf.row_count * conf.initial_balance;
  if (total != expectTotal) {
    return errors::Errorf(
        "[check cdc]Inconsistency Detected: total balances not match (expect total balance = {}, slave total balance "
        "= {})",
        expectTotal, total);
  }
  std::this_thread::sleep_for(kCdcPause);
  return {};
}

}  // namespace transfer
