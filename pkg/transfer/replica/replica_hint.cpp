#include "pkg/transfer/replica/replica_hint.h"

#include <chrono>

#include <fmt/format.h>

#include "pkg/log/log.h"
#include "pkg/logutils/ctx.h"
#include "pkg/transfer/checks/check.h"
#include "pkg/transfer/checks/check_read.h"
#include "pkg/transfer/core/router.h"
#include "pkg/transfer/failure/err.h"
#include "pkg/transfer/failure/failure.h"
#include "pkg/transfer/replica/replica.h"
#include "pkg/transfer/replica/two_sided_read.h"
#include "pkg/transfer/txn/read.h"

namespace transfer {

namespace {

// The reads of the primary and the replica, each in its own read-only transaction; the
// transactions end when this returns, the replica's first.
errors::Error SessionHintInTransactions(const context::Context& ctx, mysql::PooledConn& primaryConn,
                                        mysql::PooledConn& replicaConn, const Config& conf,
                                        const SessionHint& sessionHint, const std::string& id) {
  const std::vector<std::string> tables = RouteScan(conf)();
  const std::string hint = HintComment(id);
  const TwoSidedRead r{
      .snapshotTs = std::nullopt,
      .primary = {.read = {.tables = tables, .hint = hint, .partitions = &sessionHint},
                  .what = "[session hint]read leader failed"},
      .replica = {.read = {.tables = tables,
                           .hint = hint + conf.replica_session_hint.replica_read_hint,
                           .sessionVar = conf.replica_session_hint.session_var,
                           .partitions = &sessionHint},
                  .what = "[session hint]read follower failed"},
      .tag = "[session hint]"};
  return ReadBothSides(ctx, primaryConn, replicaConn, r, [&](const Accounts& m, const Accounts& s) {
    return CompareReplicaAccounts(m, s, conf, ReplicaCheck::kSessionHint, 0, id);
  });
}

// Row count and total of a replica read as of an earlier moment.
struct FlashbackWording {
  std::string_view readFailure;
  std::string totalTag;
};

errors::Error JudgeFlashbackRead(const Accounts& accounts, const Config& conf, const FlashbackWording& w) {
  if (static_cast<int64_t>(accounts.size()) != conf.row_count) {
    return Inconsistencyf("[flashback query]Inconsistency Detected: result size not match (slave: {})",
                          accounts.size());
  }
  int64_t total = 0;
  for (const Account& a : accounts) total += a.Balance;
  const int64_t expectTotal = conf.row_count * conf.initial_balance;
  if (total != expectTotal) {
    return Inconsistencyf(
        "{}Inconsistency Detected: total balances not match (expect total balance = {}, slave total balance = {})",
        w.totalTag, expectTotal, total);
  }
  return {};
}

// The replica alone as of a moment back, on the one check skeleton.
errors::Error ReplicaAsOf(const context::Context& ctx, mysql::Pool& replica, const Config& conf, AccountsRead read,
                          const FlashbackWording& w) {
  const CheckedRead r{.opening = "", .snapshotTs = std::nullopt, .read = std::move(read),
                      .what = std::string(w.readFailure)};
  return RunCheck(ctx, replica, r, [&](const Accounts& accounts) { return JudgeFlashbackRead(accounts, conf, w); });
}

}  // namespace

errors::Error CheckReplicaWithSessionHint(const context::Context& ctx, mysql::Pool& primary, mysql::Pool& replica,
                                          const Config& conf, const SessionHint& sessionHint, const std::string& id) {
  auto primaryConn = OpenCheckSession(ctx, primary);
  if (!primaryConn) return primaryConn.error();
  auto replicaConn = OpenCheckSession(ctx, replica);
  if (!replicaConn) return replicaConn.error();
  return SessionHintInTransactions(ctx, *primaryConn, *replicaConn, conf, sessionHint, id);
}

errors::Error CheckReplicaWithFlashbackQuery(const context::Context& ctx, mysql::Pool& replica, const Config& conf,
                                             const std::string& id) {
  const ReplicaFlashbackConfig& c = conf.replica_flashback_query;
  return ReplicaAsOf(
      ctx, replica, conf,
      {.tables = RouteScan(conf)(),
       .hint = HintComment(id) + c.replica_read_hint,
       .sessionVar = c.session_var,
       .clause = FlashbackClauseBack(ctx, c.min_seconds, c.max_seconds)},
      {"[flashback query]GetAccountsWithFlashbackQuery failed", fmt::format("[{}][flashback query]", id)});
}

errors::Error CheckReplicaWithFlashbackQueryAndSessionHint(const context::Context& ctx, mysql::Pool& replica,
                                                           const Config& conf, const SessionHint& sessionHint,
                                                           const std::string& id) {
  return ReplicaAsOf(ctx, replica, conf,
                     {.tables = RouteScan(conf)(),
                      .hint = HintComment(id) + conf.replica_read.replica_read_hint,
                      .partitions = &sessionHint,
                      .clause = FlashbackClauseBack(ctx, kHintedFlashbackWindow.minSeconds,
                                                    kHintedFlashbackWindow.maxSeconds)},
                     {"GetAccountsWithFlashbackQueryAndSessionHint failed", "[flashback query]"});
}

errors::Error ReplicaSessionHintRound(const Services& s, const context::Context& ctx, const std::string& id) {
  return DropIgnoredReadFailure(
      ctx, s.conf->ignore_read_error,
      CheckReplicaWithSessionHint(ctx, s.connector->Raw(), s.replica->Raw(), *s.conf, *s.sessionHint, id),
      "[session hint]Check replica consistent failed.");
}

errors::Error ReplicaFlashbackRead(const Services& s, const context::Context& ctx, const std::string& id) {
  return DropIgnoredReadFailure(ctx, s.conf->ignore_read_error,
                                CheckReplicaWithFlashbackQuery(ctx, s.replica->Raw(), *s.conf, id),
                                "[flashback query]Check replica consistent failed.");
}

errors::Error ReplicaFlashbackSessionHintRead(const Services& s, const context::Context& ctx, const std::string& id) {
  return DropIgnoredReadFailure(
      ctx, s.conf->ignore_read_error,
      CheckReplicaWithFlashbackQueryAndSessionHint(ctx, s.replica->Raw(), *s.conf, *s.sessionHint, id),
      "[session hint + flashback query]Check replica consistent failed.");
}

}  // namespace transfer
