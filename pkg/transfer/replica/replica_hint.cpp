#include "pkg/transfer/replica/replica_hint.h"

#include <chrono>

#include <fmt/format.h>

#include "pkg/log/log.h"
#include "pkg/logutils/ctx.h"
#include "pkg/transfer/checks/check.h"
#include "pkg/transfer/core/err.h"
#include "pkg/transfer/core/failure.h"
#include "pkg/transfer/txn/read.h"
#include "pkg/transfer/replica/replica.h"
#include "pkg/transfer/core/router.h"

namespace transfer {

namespace {

// The reads of the primary and the replica, each in its own read-only transaction; the
// transactions end when this returns, the replica's first.
errors::Error sessionHintInTransactions(const context::Context& ctx, mysql::PooledConn& masterConn,
                                        mysql::PooledConn& slaveConn, const Config& conf,
                                        const SessionHint& sessionHint, const std::string& id) {
  auto masterTx = masterConn.BeginReadOnly(ctx);
  if (!masterTx) {
    return ReadFailed("[session hint]create trx failed", masterTx.error());
  }
  auto slaveTx = slaveConn.BeginReadOnly(ctx);
  if (!slaveTx) {
    return ReadFailed("[session hint]create trx failed", slaveTx.error());
  }
  const std::vector<std::string> tables = RouteScan(conf)();
  const std::string hint = fmt::format("/*{}*/", id);
  auto masterAccounts = GetAccountsWithSessionHint(ctx, *masterTx, tables, hint, "", sessionHint);
  if (!masterAccounts) {
    return ReadFailed("[session hint]read leader failed", masterAccounts.error());
  }
  auto slaveAccounts = GetAccountsWithSessionHint(ctx, *slaveTx, tables,
                                                  hint + conf.replica_session_hint.replica_read_hint,
                                                  conf.replica_session_hint.session_var, sessionHint);
  if (!slaveAccounts) {
    return ReadFailed("[session hint]read follower failed", slaveAccounts.error());
  }
  return compareReplicaAccounts(*masterAccounts, *slaveAccounts, conf, ReplicaCheck::kSessionHint, 0, id);
}

// Row count and total of a replica read as of an earlier moment.
struct FlashbackWording {
  std::string_view readFailure;
  std::string totalTag;
};

errors::Error judgeFlashbackRead(const context::Context& ctx, const errors::Result<Accounts>& accounts,
                                 const Config& conf, const FlashbackWording& w) {
  if (!accounts) {
    if (!FlashbackMomentRefused(accounts.error())) return ReadFailed(w.readFailure, accounts.error());
    NoteRefusedMoment(ctx, accounts.error());
    return {};
  }
  if (static_cast<int64_t>(accounts->size()) != conf.row_count) {
    return Inconsistencyf("[flashback query]Inconsistency Detected: result size not match (slave: {})",
                          accounts->size());
  }
  int64_t total = 0;
  for (const Account& a : *accounts) total += a.Balance;
  const int64_t expectTotal = conf.row_count * conf.initial_balance;
  if (total != expectTotal) {
    return Inconsistencyf(
        "{}Inconsistency Detected: total balances not match (expect total balance = {}, slave total balance = {})",
        w.totalTag, expectTotal, total);
  }
  return {};
}

// An error of a round is dropped, and logged under `message`, when ignore_read_error is on. A read
// that could not be made still goes to the runner, which backs off before the next round.
errors::Error dropIfIgnored(const context::Context& ctx, const Config& conf, errors::Error err,
                            std::string_view message) {
  if (err && conf.ignore_read_error && !IsReadFailure(err)) {
    logutils::FromContext(ctx).Error(message, {logging::Err(err)});
    return {};
  }
  return err;
}

}  // namespace

errors::Error checkReplicaWithSessionHint(const context::Context& ctx, mysql::Pool& master, mysql::Pool& slave,
                                          const Config& conf, const SessionHint& sessionHint, const std::string& id) {
  auto masterConn = master.Get(ctx);
  if (!masterConn) {
    return ReadFailed("[session hint]create trx failed", masterConn.error());
  }
  auto slaveConn = slave.Get(ctx);
  if (!slaveConn) {
    return ReadFailed("[session hint]create trx failed", slaveConn.error());
  }
  return sessionHintInTransactions(ctx, *masterConn, *slaveConn, conf, sessionHint, id);
}

errors::Error checkReplicaWithFlashbackQuery(const context::Context& ctx, mysql::Pool& slave, const Config& conf,
                                             const std::string& id) {
  auto conn = slave.Get(ctx);
  if (!conn) {
    return ReadFailed("[flashback query]create trx failed", conn.error());
  }
  const ReplicaFlashbackConfig& c = conf.replica_flashback_query;
  auto accounts = GetAccountsWithFlashbackQuery(ctx, *conn, RouteScan(conf)(),
                                                fmt::format("/*{}*/{}", id, c.replica_read_hint), c.session_var,
                                                c.min_seconds, c.max_seconds);
  return judgeFlashbackRead(ctx, accounts, conf,
                            {"[flashback query]GetAccountsWithFlashbackQuery failed",
                             fmt::format("[{}][flashback query]", id)});
}

errors::Error checkReplicaWithFlashbackQueryAndSessionHint(const context::Context& ctx, mysql::Pool& slave,
                                                           const Config& conf, const SessionHint& sessionHint,
                                                           const std::string& id) {
  auto conn = slave.Get(ctx);
  if (!conn) return errors::Wrap(conn.error(), "[flashback query]create trx failed");
  auto accounts = GetAccountsWithFlashbackQueryAndSessionHint(
      ctx, *conn, RouteScan(conf)(), fmt::format("/*{}*/{}", id, conf.replica_read.replica_read_hint), sessionHint);
  return judgeFlashbackRead(ctx, accounts, conf,
                            {"GetAccountsWithFlashbackQueryAndSessionHint failed", "[flashback query]"});
}

errors::Error ReplicaSessionHintRound(const Services& s, const context::Context& ctx, const std::string& id) {
  return dropIfIgnored(
      ctx, *s.conf, checkReplicaWithSessionHint(ctx, s.connector->Raw(), s.replica->Raw(), *s.conf, *s.sessionHint, id),
      "[session hint]Check replica consistent failed.");
}

errors::Error ReplicaFlashbackRead(const Services& s, const context::Context& ctx, const std::string& id) {
  return dropIfIgnored(ctx, *s.conf, checkReplicaWithFlashbackQuery(ctx, s.replica->Raw(), *s.conf, id),
                       "[flashback query]Check replica consistent failed.");
}

FirstPause ReplicaFlashbackRound(const Services& s) { return FirstPause(s, FlashbackSpan, ReplicaFlashbackRead); }

errors::Error ReplicaFlashbackSessionHintRead(const Services& s, const context::Context& ctx, const std::string& id) {
  return dropIfIgnored(
      ctx, *s.conf, checkReplicaWithFlashbackQueryAndSessionHint(ctx, s.replica->Raw(), *s.conf, *s.sessionHint, id),
      "[session hint + flashback query]Check replica consistent failed.");
}

FirstPause ReplicaFlashbackSessionHintRound(const Services& s) {
  return FirstPause(s, HintedFlashbackSpan, ReplicaFlashbackSessionHintRead);
}

}  // namespace transfer
