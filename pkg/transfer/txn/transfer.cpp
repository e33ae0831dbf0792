#include "pkg/transfer/txn/transfer.h"

#include <array>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "pkg/log/log.h"
#include "pkg/mysql/errors.h"
#include "pkg/transfer/failure/err.h"
#include "pkg/transfer/txn/end_read.h"
#include "pkg/transfer/txn/read.h"
#include "pkg/transfer/txn/transfer_start.h"
#include "pkg/logutils/ctx.h"
#include "pkg/scope/exit.h"
#include "pkg/transfer/failure/failure.h"
#include "pkg/transfer/failure/server_errors.h"
#include "pkg/transfer/observe/round_tag.h"
#include "pkg/transfer/txn/xa_settle.h"

namespace transfer {

namespace {

std::string UpdateQuery(const std::string& table) {
  return fmt::format("UPDATE {} SET balance = balance + ?, version = version + 1 where id = ?", table);
}

errors::Error Updated(const errors::Error& err, uint64_t affected, int64_t id, const std::string& table) {
  if (err) return errors::Wrap(err, "update balance failed");
  // Every update changes its row, so the server reports it whatever clientFoundRows says: none
  // means the account's row is gone, and the money would vanish with the commit.
  if (affected == 0) return NewLostRows({id}, fmt::format("{}, which a transfer's update found empty", table));
  return {};
}

}  // namespace

errors::Error UpdateBalance(Trx& trx, int64_t amount, int64_t id, const PointFunc& router) {
  const std::string table = router(id);
  auto r = trx.Exec(UpdateQuery(table), amount, id);
  return Updated(r ? errors::Error() : r.error(), r ? r->affected : 0, id, table);
}

namespace {

// Both updates of a transfer whose rows its one transaction has locked already, in one round trip
// where the session batches statements. The server stops at the first that fails, as it would
// one by one; only an update that found no row, no failure to the server, lets the other run
// before the rollback that follows.
errors::Error UpdateBoth(Trx& trx, int64_t src, int64_t dst, int64_t amount, const PointFunc& router) {
  if (!trx.Batches()) {
    if (errors::Error err = UpdateBalance(trx, -amount, src, router)) return err;
    return UpdateBalance(trx, amount, dst, router);
  }
  const std::string srcTable = router(src), dstTable = router(dst);
  const std::string srcQuery = UpdateQuery(srcTable), dstQuery = UpdateQuery(dstTable);
  const std::array<mysql::Arg, 2> srcArgs{mysql::Arg(-amount), mysql::Arg(src)};
  const std::array<mysql::Arg, 2> dstArgs{mysql::Arg(amount), mysql::Arg(dst)};
  const std::array<mysql::Statement, 2> batch{mysql::Statement{srcQuery, srcArgs}, mysql::Statement{dstQuery, dstArgs}};
  const std::vector<mysql::Reply> replies = trx.BatchArgs(batch);
  if (errors::Error err = Updated(replies[0].err, replies[0].exec.affected, src, srcTable)) return err;
  return Updated(replies[1].err, replies[1].exec.affected, dst, dstTable);
}

bool IsCanceled(const errors::Error& err) { return errors::Is(err, context::Canceled()); }

// Where the rows a transfer leaves go, when anything keeps them: the journal and the record of what
// was acknowledged read them under the transfer's locks (the versions too, at no statement more
// where one transaction holds both accounts in one table).
MovedRows* Evidence(const Services& p, MovedRows& rows) {
  return p.journal != nullptr || p.acked != nullptr ? &rows : nullptr;
}

std::string LockedRead(std::string_view table) { return fmt::format("{}, read under a transfer's row lock", table); }

// One account's balance (and version) read under the transfer's row lock: no row is a lost account,
// a NULL or a value that is no whole number one no transfer leaves.
errors::Error ScanLocked(mysql::Row row, int64_t id, std::string_view table, int64_t* balance, int64_t* version) {
  std::optional<std::string> balanceText, versionText;
  errors::Error err = version != nullptr ? row.Scan(balanceText, versionText) : row.Scan(balanceText);
  if (errors::Is(err, mysql::ErrNoRows())) return NewLostRows({id}, LockedRead(table));
  if (err) return errors::Wrap(err, "read failed");
  std::vector<ImpossibleValue> bad;
  const std::optional<int64_t> b = WholeNumber(balanceText);
  if (!b) bad.push_back({id, "balance", balanceText});
  std::optional<int64_t> v;
  if (version != nullptr) {
    v = WholeNumber(versionText);
    if (!v) bad.push_back({id, "version", versionText});
  }
  if (!bad.empty()) return NewImpossibleValues(std::move(bad), LockedRead(table));
  *balance = *b;
  if (version != nullptr) *version = *v;
  return {};
}

// The journal's way to move money when one transaction holds both accounts in one table: both rows
// locked and read by one statement, so that what the journal needs costs no statement more than a
// transfer without it. The rows are locked in id order, as the other way does.
errors::Result<bool> MoveBothLocked(const context::Context& ctx, Trx& trx, int64_t src, int64_t dst, int64_t amount,
                                    const PointFunc& router, MovedRows& rows) {
  auto read = trx.Query(fmt::format("SELECT id, balance, version FROM {} WHERE id IN (?, ?) FOR UPDATE", router(src)),
                        std::min(src, dst), std::max(src, dst));
  if (!read) return errors::Fail(errors::Wrap(read.error(), "read failed"));
  bool seenSrc = false, seenDst = false;
  std::vector<ImpossibleValue> bad;
  while (read->Next()) {
    int64_t id = 0;
    std::optional<std::string> balanceText, versionText;
    if (errors::Error err = read->Scan(id, balanceText, versionText)) {
      return errors::Fail(errors::Wrap(err, "read failed"));
    }
    const std::optional<int64_t> balance = WholeNumber(balanceText), version = WholeNumber(versionText);
    if (!balance) bad.push_back({id, "balance", balanceText});
    if (!version) bad.push_back({id, "version", versionText});
    if (!balance || !version) continue;
    if (id == src) {
      rows.srcBalance = *balance;
      rows.srcVersion = *version;
      seenSrc = true;
    } else if (id == dst) {
      rows.dstBalance = *balance;
      rows.dstVersion = *version;
      seenDst = true;
    }
  }
  if (errors::Error err = read->Err()) return errors::Fail(errors::Wrap(err, "read failed"));
  if (!bad.empty()) return errors::Fail(NewImpossibleValues(std::move(bad), LockedRead(router(src))));
  if (!seenSrc || !seenDst) {
    std::vector<int64_t> lost;
    if (!seenSrc) lost.push_back(src);
    if (!seenDst) lost.push_back(dst);
    std::ranges::sort(lost);
    return errors::Fail(NewLostRows(std::move(lost), LockedRead(router(src))));
  }
  if (rows.srcBalance < amount) {
    logutils::FromContext(ctx).Info("insufficient balance",
                                    {logging::Int("balance", rows.srcBalance), logging::Int("required", amount)});
    return false;
  }
  if (errors::Error err = UpdateBoth(trx, src, dst, amount, router)) return errors::Fail(err);
  rows = {rows.srcBalance - amount, rows.srcVersion + 1, rows.dstBalance + amount, rows.dstVersion + 1};
  return true;
}

// The body of transferInternal, without the clean-up. With `rows`, the versions are read too: in
// one statement when one transaction holds both accounts in one table, else with one more.
errors::Result<bool> MoveMoney(const context::Context& ctx, Trx& trx1, Trx& trx2, int64_t src, int64_t dst,
                               int64_t amount, bool acquireLock2First, const PointFunc& router, MovedRows* rows) {
  if (rows != nullptr && &trx1 == &trx2 && router(src) == router(dst)) {
    return MoveBothLocked(ctx, trx1, src, dst, amount, router, *rows);
  }
  if (acquireLock2First) {
    if (errors::Error err = UpdateBalance(trx2, amount, dst, router)) return errors::Fail(err);
  }
  int64_t balance = 0;
  int64_t version = 0;
  if (rows != nullptr) {
    const std::string query = fmt::format("SELECT balance, version FROM {} WHERE id = ? FOR UPDATE", router(src));
    if (errors::Error err = ScanLocked(trx1.QueryRow(query, src), src, router(src), &balance, &version)) {
      return errors::Fail(err);
    }
  } else {
    const std::string query = fmt::format("SELECT balance FROM {} WHERE id = ? FOR UPDATE", router(src));
    if (errors::Error err = ScanLocked(trx1.QueryRow(query, src), src, router(src), &balance, nullptr)) {
      return errors::Fail(err);
    }
  }
  if (balance < amount) {
    logutils::FromContext(ctx).Info("insufficient balance",
                                    {logging::Int("balance", balance), logging::Int("required", amount)});
    return false;
  }
  if (errors::Error err = UpdateBalance(trx1, -amount, src, router)) return errors::Fail(err);
  if (!acquireLock2First) {
    if (errors::Error err = UpdateBalance(trx2, amount, dst, router)) return errors::Fail(err);
  }
  if (rows != nullptr) {
    *rows = {balance - amount, version + 1, 0, 0};
    // The destination's row is locked by this transaction's update: what it reads back is what
    // the commit will make visible.
    const std::string readBack = fmt::format("SELECT balance, version FROM {} WHERE id = ?", router(dst));
    if (errors::Error err =
            ScanLocked(trx2.QueryRow(readBack, dst), dst, router(dst), &rows->dstBalance, &rows->dstVersion)) {
      return errors::Fail(err);
    }
  }
  return true;
}

void Rollback(const context::Context& ctx, const logging::Logger& log, Trx& trx, const errors::Error& err) {
  std::vector<logging::Field> fields;
  if (err) fields.push_back(logging::Err(err));
  fields.push_back(logging::String("trx", trx.String()));
  log.With(std::move(fields)).Info("Will rollback trx.");
  // A run that is being stopped breaks sessions mid-round; their rollback failing says nothing.
  if (errors::Error rbErr = trx.Rollback(); rbErr && !IsCanceled(rbErr) && !ctx.Done()) {
    LogFailedRollback(log, "Rollback trx failed.", rbErr);
  }
}

}  // namespace

errors::Result<bool> TransferInternal(const context::Context& ctx, Trx& trx1, Trx& trx2, int64_t src, int64_t dst,
                                      int64_t amount, bool acquireLock2First, const PointFunc& router,
                                      MovedRows* rows) {
  errors::Result<bool> result = MoveMoney(ctx, trx1, trx2, src, dst, amount, acquireLock2First, router, rows);
  errors::Error err = result ? errors::Error() : result.error();
  // The run is being stopped: its statements would fail anyway, and the pool drops the sessions.
  if (err && IsCanceled(err)) return result;
  // A start sent with the first statement failed, so the server ran nothing of it: as when the
  // start alone fails, there is nothing to roll back and the caller says so.
  if (err && (trx1.StartErr() || trx2.StartErr())) return result;
  if (!err && *result) return result;

  const logging::Logger log = logutils::FromContext(ctx);
  Rollback(ctx, log, trx1, err);
  if (&trx1 != &trx2) Rollback(ctx, log, trx2, err);
  return result;
}

namespace {

SettleRequest Settling(const Services& p, const XATrx& trx, bool commit, int64_t commitTs) {
  SettleRequest req;
  req.id = trx.Id();
  req.sessionId = trx.SessionId();
  req.node = trx.SessionNode();
  req.sessionOpened = trx.SessionOpened();
  req.commit = commit;
  if (commit && p.conf->enable_cts) req.commitTs = commitTs;
  req.patient = p.conf->keep_going;
  req.shards = p.shardServers;
  return req;
}

// A session whose branch has not surely ended may hold it prepared, with its row locks, for as
// long as it lives, and the next round to take it would fail at XA START: it is closed instead of
// pooled, which also leaves a prepared branch to XA RECOVER.
auto ClosedUnlessEnded(const XATrx& trx, mysql::PooledConn& conn) {
  return scope::Exit([&trx, &conn] {
    if (!trx.Ended()) conn.Discard();
  });
}

// One warning for the branches of a transfer that may stay prepared, holding their row locks,
// until the next start's recovery ends them.
void WarnLeft(const context::Context& ctx, std::initializer_list<const XATrx*> left, const errors::Error& why) {
  std::vector<std::string> names;
  for (const XATrx* trx : left) names.push_back(trx->Xid());
  logutils::FromContext(ctx).Warn("XA branches that may be prepared are left for the next start to end.",
                                  {logging::String("branches", fmt::format("{}", fmt::join(names, "; "))),
                                   logging::Err(why)});
}

// Ends a branch whose move is recorded nowhere: rolled back on its own session, or, when that
// fails while the branch may be prepared (its session lost, say), settled on another once that
// session is gone. Empty when the branch has surely ended or was never prepared; otherwise why it
// may still be prepared.
errors::Error Abandon(const context::Context& ctx, const Services& p, XATrx& trx, const errors::Error& cause) {
  // After a one-phase commit was sent there is nothing to undo: such a branch is never prepared.
  if (trx.Ended() || trx.GetState() == XATrx::State::kCommitSent) return {};
  const logging::Logger log = logutils::FromContext(ctx);
  std::vector<logging::Field> fields;
  if (cause) fields.push_back(logging::Err(cause));
  fields.push_back(logging::String("trx", trx.String()));
  log.With(std::move(fields)).Info("Will rollback trx.");
  errors::Error err = trx.Rollback();
  if (!err) return {};
  if (!trx.MayBePrepared()) {
    // A branch never prepared ends with its session, which goes back to no pool.
    if (!IsCanceled(err) && !ctx.Done()) LogFailedRollback(log, "Rollback trx failed.", err);
    return {};
  }
  auto settled = SettleBranch(ctx, p.connector->Raw(), Settling(p, trx, false, 0));
  if (!settled) return errors::Wrapf(settled.error(), "{}; not settled: {}", err, settled.error());
  return {};
}

// Ends both branches of a transfer recorded nowhere. Recovery commits a branch 2 that it finds
// without its branch 1, as the rest of a committed transfer; so branch 1 is never rolled back
// while branch 2 may be prepared: branch 2 is ended first, and where that cannot be proven in
// time both are left as they are, which recovery rolls back together.
void AbandonBoth(const context::Context& ctx, const Services& p, XATrx& trx1, XATrx& trx2,
                 const errors::Error& cause) {
  if (errors::Error left = Abandon(ctx, p, trx2, cause)) {
    WarnLeft(ctx, {&trx1, &trx2}, left);
    return;
  }
  if (errors::Error left = Abandon(ctx, p, trx1, cause)) WarnLeft(ctx, {&trx1}, left);
}

struct Commit {
  errors::Error err;       // empty when the commit went through as it should
  bool committed = false;  // also when the settling found or made the commit
  bool rolledBack = false;  // the server rolled the prepared branch back: neither committed nor in doubt
};

// A branch whose move is recorded at commitTs failed to commit with `err`. Whatever the failure
// (a lost answer, a server error, a refused commit timestamp), a prepared branch is left prepared
// or committed, never rolled back by the server, so it is settled towards the commit on another
// session (xa_settle.h). The error stays, for the round to be counted as one whose commit answer
// is unknown, with what the settling found.
Commit SettleFailedCommit(const context::Context& ctx, const Services& p, const XATrx& trx, int64_t commitTs,
                          const errors::Error& err) {
  SettleRequest req = Settling(p, trx, true, commitTs);
  const ServerErrorRow* answer = ServerErrorRowOf(err);
  req.answeredRollback = answer != nullptr && answer->rolledBack;
  auto settled = SettleBranch(ctx, p.connector->Raw(), req);
  if (!settled) {
    return {MarkCommitSent(errors::Wrapf(err, "{}; XA RECOVER could not tell the outcome: {}", err, settled.error())),
            false};
  }
  errors::Error found = MarkCommitSent(errors::Wrapf(err, "{}; XA RECOVER: {} {}", err, trx.Xid(), Describe(*settled)));
  if (*settled == BranchEnd::kRolledBackByServer) {
    logutils::FromContext(ctx).WithoutStack().Warn(
        "The server rolled back an XA branch it had prepared, after the driver recorded its move.",
        {logging::String("branch", trx.Xid()), logging::Err(err)});
    return {std::move(found), false, true};
  }
  return {std::move(found), true};
}

// Opens `trx` and moves the money in it, as TransferInternal does on one transaction. Where the
// session batches statements the start goes with the first statement, so a start that failed is
// named as such either way.
errors::Result<bool> StartAndMove(const context::Context& ctx, const Services& p, BaseTrx& trx, int64_t src,
                                  int64_t dst, int64_t amount, MovedRows& rows) {
  if (errors::Error err = trx.StartBatched()) return errors::Fail(errors::Wrap(err, "create trx failed"));
  auto moved = TransferInternal(ctx, trx, trx, src, dst, amount, dst < src, RoutePoint(*p.conf), Evidence(p, rows));
  if (!moved && trx.StartErr()) return errors::Fail(errors::Wrap(trx.StartErr(), "create trx failed"));
  return moved;
}

Commit CommitRecorded(const context::Context& ctx, const Services& p, XATrx& trx, int64_t commitTs) {
  if (errors::Error err = trx.Commit(commitTs)) return SettleFailedCommit(ctx, p, trx, commitTs, err);
  return {{}, true};
}

}  // namespace

errors::Error TransferXA(const context::Context& ctx, const Services& p, int64_t src, int64_t dst, int64_t amount,
                         bool isOnePhase) {
  // Before the first statement: whatever was acknowledged by now, its locking reads must find.
  auto started = StartTransfer(ctx, p, src, dst);
  if (!started) return started.error();
  const AckedBefore& before = started->before;
  mysql::PooledConn& conn = started->conn;

  XATrx trx = NewXATrx(ctx, *p.tso, conn, *p.conf, p.xaTag);
  const auto unpooled = ClosedUnlessEnded(trx, conn);
  MovedRows rows;
  auto moved = StartAndMove(ctx, p, trx, src, dst, amount, rows);
  if (!moved) return moved.error();
  if (!*moved) return {};

  if (isOnePhase) {
    const int64_t commitTs = p.tso->Next();
    if (errors::Error ssotErr = p.sourceTruth->Transfer(src, dst, amount, commitTs, RoundTag(ctx))) {
      return errors::Wrap(ssotErr, "failed to update ssot");
    }
    errors::Error err = trx.CommitOnePhase();
    if (err && !CommitOutcomeUnknown(err)) {
      (void)Abandon(ctx, p, trx, err);  // rolled back by the server: nothing is left behind
      return errors::Wrap(err, "failed to commit");
    }
    if (err) {
      // A one-phase commit cut short by a crash may come back prepared from the server's recovery,
      // holding its rows' locks: settled towards the commit its move records, carrying no
      // timestamp as the commit did not. One not listed stays in doubt.
      SettleRequest req = Settling(p, trx, true, 0);
      req.onePhase = true;
      req.commitTs.reset();
      auto settled = SettleBranch(ctx, p.connector->Raw(), req);
      if (!settled) {
        InDoubt(ctx, p, src, dst, amount, rows);
        return errors::Wrap(MarkCommitSent(errors::Wrapf(err, "{}; XA RECOVER could not tell the outcome: {}", err,
                                                         settled.error())),
                            "failed to commit");
      }
      const errors::Error found =
          MarkCommitSent(errors::Wrapf(err, "{}; XA RECOVER: {} {}", err, trx.Xid(), Describe(*settled)));
      if (errors::Error lost = Acknowledged(ctx, p, src, dst, amount, rows, before)) return lost;
      return errors::Wrap(found, "failed to commit");
    }
    return Acknowledged(ctx, p, src, dst, amount, rows, before);
  }
  int64_t recordedAt = 0;
  errors::Error err = trx.PrepareAndCommit([&](int64_t commitTs) {
    // Recorded while the rows are still locked, so each account's entries arrive in commit order.
    errors::Error recorded = p.sourceTruth->Transfer(src, dst, amount, commitTs, RoundTag(ctx));
    if (!recorded) recordedAt = commitTs;
    return recorded;
  });
  if (!err) return Acknowledged(ctx, p, src, dst, amount, rows, before);
  if (recordedAt == 0) {
    if (errors::Error left = Abandon(ctx, p, trx, err)) WarnLeft(ctx, {&trx}, left);
    return errors::Wrap(err, "failed to commit");
  }
  // The branch failed at its commit: it must still commit, as the source of truth records.
  const Commit finished = SettleFailedCommit(ctx, p, trx, recordedAt, err);
  if (finished.rolledBack) return errors::Wrap(finished.err, "failed to commit");
  if (!finished.committed) {
    InDoubt(ctx, p, src, dst, amount, rows);
    WarnLeft(ctx, {&trx}, finished.err);
  } else if (errors::Error lost = Acknowledged(ctx, p, src, dst, amount, rows, before)) {
    return lost;
  }
  return errors::Wrap(finished.err, "failed to commit");
}

errors::Error TransferTwoXA(const context::Context& ctx, const Services& p, int64_t src, int64_t dst,
                            int64_t amount) {
  // Before the first statement: whatever was acknowledged by now, its locking reads must find.
  auto started = StartTransfer(ctx, p, src, dst);
  if (!started) return started.error();
  const AckedBefore& before = started->before;
  mysql::PooledConn& conn1 = started->conn;
  auto conn2 = TransferSession(ctx, p);
  if (!conn2) return conn2.error();

  XATrx trx1 = NewXATrxWithBranch(ctx, *p.tso, conn1, *p.conf, 1, p.xaTag);
  XATrx trx2 = NewXATrxWithBranch(ctx, *p.tso, *conn2, *p.conf, 2, p.xaTag);
  const auto unpooled1 = ClosedUnlessEnded(trx1, conn1);
  const auto unpooled2 = ClosedUnlessEnded(trx2, *conn2);
  // One start timestamp: both branches share the global id and the snapshot.
  const int64_t startTs = p.tso->Next();
  if (errors::Error err = trx1.StartWithTs(startTs)) return errors::Wrap(err, "create trx failed");
  if (errors::Error err = trx2.StartWithTs(startTs)) return errors::Wrap(err, "create trx failed");

  MovedRows rows;
  auto moved =
      TransferInternal(ctx, trx1, trx2, src, dst, amount, dst < src, RoutePoint(*p.conf), Evidence(p, rows));
  if (!moved) return moved.error();
  if (!*moved) return {};

  auto undo = [&](const errors::Error& cause, std::string_view what) {
    AbandonBoth(ctx, p, trx1, trx2, cause);
    return errors::Wrap(cause, what);
  };
  int64_t commitTs = 0;
  if (p.conf->enable_async_commit) {
    const int64_t prepareTs = p.tso->Next();
    auto m1 = trx1.PrepareWithTs(prepareTs);
    if (!m1) return undo(m1.error(), "failed to prepare");
    auto m2 = trx2.PrepareWithTs(prepareTs);
    if (!m2) return undo(m2.error(), "failed to prepare");
    commitTs = IncTs(MaxInt64(*m1, *m2));
  } else {
    for (XATrx* trx : {&trx1, &trx2}) {
      if (errors::Error err = trx->Prepare()) return undo(err, "failed to prepare");
    }
    commitTs = p.tso->Next();
  }

  if (p.conf->enable_ssot) {
    if (errors::Error err = p.sourceTruth->Transfer(src, dst, amount, commitTs, RoundTag(ctx))) {
      return undo(err, "failed to update ssot");
    }
  }
  // Branch 2 commits only once branch 1 is known to have committed: recovery takes a branch 2
  // without its branch 1 for the rest of a committed transfer. Once branch 1 has committed, branch
  // 2 must too, or a reader sees half a transfer for good.
  Commit first = CommitRecorded(ctx, p, trx1, commitTs);
  if (first.rolledBack) {
    // Branch 1 is gone: branch 2 goes the same way, or a reader would see the credit alone.
    if (errors::Error left = Abandon(ctx, p, trx2, first.err)) WarnLeft(ctx, {&trx2}, left);
    return errors::Wrap(first.err, "failed to commit");
  }
  if (!first.committed) {
    // In doubt: both stay prepared, and recovery rolls back or finishes them together.
    InDoubt(ctx, p, src, dst, amount, rows);
    WarnLeft(ctx, {&trx1, &trx2}, first.err);
    return errors::Wrap(first.err, "failed to commit");
  }
  Commit second = CommitRecorded(ctx, p, trx2, commitTs);
  // Branch 1 committed and the server rolled branch 2 back: the transfer is half applied, which the
  // checks of the total find; it was acknowledged as neither.
  if (second.rolledBack) return errors::Wrap(second.err, "failed to commit");
  if (!second.committed) {
    // A lone branch 2, which recovery commits; until then a read sees the debit alone.
    InDoubt(ctx, p, src, dst, amount, rows);
    WarnLeft(ctx, {&trx2}, second.err);
    return errors::Wrap(second.err, "failed to commit");
  }
  if (errors::Error lost = Acknowledged(ctx, p, src, dst, amount, rows, before)) return lost;
  if (first.err || second.err) return errors::Wrap(first.err ? first.err : second.err, "failed to commit");
  return {};
}

errors::Error TransferSimple(const context::Context& ctx, const Services& p, int64_t src, int64_t dst,
                             int64_t amount) {
  // Before the first statement: whatever was acknowledged by now, its locking reads must find.
  auto started = StartTransfer(ctx, p, src, dst);
  if (!started) return started.error();
  const AckedBefore& before = started->before;
  mysql::PooledConn& conn = started->conn;

  SimpleTrx trx = NewSimpleTrx(ctx, *p.tso, conn, *p.conf);
  MovedRows rows;
  auto moved = StartAndMove(ctx, p, trx, src, dst, amount, rows);
  if (!moved) return moved.error();
  if (!*moved) return {};

  // A COMMIT the server refused (a deadlock, a certification conflict) has rolled back already; one
  // whose outcome is unknown may have applied.
  if (errors::Error err = trx.CommitOnePhase()) {
    if (CommitOutcomeUnknown(err)) InDoubt(ctx, p, src, dst, amount, rows);
    return errors::Wrap(err, "failed to commit");
  }
  return Acknowledged(ctx, p, src, dst, amount, rows, before);
}

}  // namespace transfer
