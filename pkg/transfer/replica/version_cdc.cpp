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
#include "pkg/transfer/replica/replica_catch_up.h"
#include "pkg/transfer/txn/read.h"

namespace transfer {

namespace {

// Sends the read to a replica of the server that receives it.
constexpr std::string_view kReplicaRoutingHint = "/*+ZOAK:SLAVE()*/";

// Keeps each instance to a few dozen full reads of the downstream copy per second.
constexpr std::chrono::milliseconds kCdcPause{30};

// A stale version on the replica, as the check's report and the diagnosis word it.
errors::Error StaleVersion(int64_t id, int64_t primaryVersion, int64_t replicaVersion, std::string_view how) {
  return NewAnomaly(
      fmt::format("inconsistency: slave version is earlier than master (id = {}, master version = {}, slave version "
                  "= {})",
                  id, primaryVersion, replicaVersion),
      {"stale_routed_read", {id},
       fmt::format("{} returned account {} at version {} after the primary had reached version {}", how, id,
                   replicaVersion, primaryVersion)});
}

// A plain MySQL replica takes no routing hint: the replica is read once it has applied the
// primary's snapshot of the account (replica_catch_up.h), where its version may not be older.
errors::Error CheckVersionCaughtUp(const Services& s, const context::Context& ctx, int64_t id) {
  const std::string table = RoutePoint(*s.conf)(id);
  auto primaryConn = OpenCheckSession(ctx, s.connector->Raw());
  if (!primaryConn) return primaryConn.error();
  auto replicaConn = OpenCheckSession(ctx, s.replica->Raw());
  if (!replicaConn) return replicaConn.error();
  auto primary = ReadPrimaryAtPosition(ctx, *primaryConn, [&](mysql::Executor& conn) -> errors::Result<Accounts> {
    auto a = GetAccount(ctx, conn, table, id, "");
    if (!a) return errors::Fail(a.error());
    return Accounts{*a};
  });
  if (!primary) return primary.error();
  // Start-up refuses a primary without positions; one that lost them since cannot be judged.
  if (!primary->gtid) {
    return ReadFailed("read leader's snapshot position failed", errors::New("the primary keeps no binary log"));
  }
  CopyWatch* watch = s.copies ? &s.copies->replica : nullptr;
  auto reached = WaitForPosition(ctx, *replicaConn, *primary->gtid);
  if (!reached) return reached.error();
  if (!*reached) {
    if (watch != nullptr) watch->NoteBehind();
  } else {
    auto replica = GetAccount(ctx, *replicaConn, table, id, "");
    if (!replica) return MapReadFailure(ctx, replica.error(), "GetAccount slave failed");
    if (watch != nullptr) watch->NoteCaughtUp();
    const Account& m = primary->accounts.front();
    if (replica->Version < m.Version) {
      return StaleVersion(id, m.Version, replica->Version,
                          fmt::format("the replica, once it had applied GTID {},", *primary->gtid));
    }
    CountCheckedRead(ctx);
  }
  // A replica that stopped applying serves old versions that pass this check for ever.
  if (watch != nullptr) return watch->Look(ctx, s.replica->Raw(), s.connector->Raw(), s.xaTag);
  return {};
}

// Whether the downstream copy has applied what the primary holds now: a copy that is still loading
// holds the tables but not yet their rows, which is no loss. Empty when either cannot say (the
// copy is fed by no binary log, or the primary keeps no positions).
std::optional<bool> CopyCaughtUp(const Services& s, const context::Context& ctx) {
  auto primaryConn = s.connector->Get(ctx);
  if (!primaryConn) return std::nullopt;
  auto position =
      ReadPrimaryAtPosition(ctx, *primaryConn, [](mysql::Executor&) { return errors::Result<Accounts>(); });
  if (!position || !position->gtid) return std::nullopt;
  auto copyConn = s.downstream->Get(ctx);
  if (!copyConn) return std::nullopt;
  auto reached = WaitForPosition(ctx, *copyConn, *position->gtid);
  if (!reached) return std::nullopt;
  return *reached;
}

bool RowsMissing(const errors::Error& err) {
  const Anomaly* a = errors::As<Anomaly>(err);
  return a != nullptr && a->kind == "copy_rows";
}

}  // namespace

errors::Error CheckVersionRound(const Services& s, const context::Context& ctx, const std::string&) {
  const Config& conf = *s.conf;
  const int64_t id = RandIntn(conf.row_count);
  if (conf.for_mysql) return CheckVersionCaughtUp(s, ctx, id);
  const std::string table = RoutePoint(conf)(id);

  auto primaryConn = OpenCheckSession(ctx, s.connector->Raw());
  if (!primaryConn) return primaryConn.error();
  auto replicaConn = OpenCheckSession(ctx, s.replica->Raw());
  if (!replicaConn) return replicaConn.error();
  auto primary = GetAccount(ctx, *primaryConn, table, id, "");
  if (!primary) return MapReadFailure(ctx, primary.error(), "GetAccount master failed");
  auto replica = GetAccount(ctx, *replicaConn, table, id, kReplicaRoutingHint);
  if (!replica) return MapReadFailure(ctx, replica.error(), "GetAccount slave failed");
  if (primary->ID != replica->ID) return Inconsistencyf("id not match: {} vs {}", primary->ID, replica->ID);
  if (replica->Version < primary->Version) {
    return StaleVersion(id, primary->Version, replica->Version, "a read routed to the replica");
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
  const Judge judge = [&](const Accounts& accounts) -> errors::Error {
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
  };
  errors::Error err = RunCheck(ctx, s.downstream->Raw(), r, judge);
  if (RowsMissing(err)) {
    // Judged only once the copy has caught up with the primary; one that is still on its way is
    // the watch's to name.
    const std::optional<bool> caughtUp = CopyCaughtUp(s, ctx);
    if (caughtUp && !*caughtUp) {
      if (s.copies) s.copies->downstream.NoteBehind();
      logutils::FromContext(ctx).WithoutStack().Info(
          "The downstream copy lacks rows and has not caught up with the primary; judged once it has.",
          {logging::Err(err)});
      err = {};
    } else if (caughtUp) {
      err = RunCheck(ctx, s.downstream->Raw(), r, judge);
    }
  }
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
