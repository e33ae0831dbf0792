#include "pkg/transfer/txn/trx.h"

#include <fmt/format.h>

#include "pkg/mysql/errors.h"
#include "pkg/transfer/failure/failure.h"
#include "pkg/transfer/failure/server_errors.h"
#include "pkg/transfer/txn/xa_id.h"

namespace transfer {

errors::Result<mysql::ExecResult> BaseTrx::ExecArgs(std::string_view query, std::span<const mysql::Arg> args) {
  if (deferred_.empty()) return conn_.ExecArgs(ctx_, query, args);
  const mysql::Statement one{query, args, false};
  mysql::Reply r = std::move(Send({&one, 1}).front());
  if (r.err) return errors::Fail(r.err);
  return r.exec;
}

mysql::Row BaseTrx::QueryRowArgs(std::string_view query, std::span<const mysql::Arg> args) {
  return mysql::Row(QueryArgs(query, args));
}

errors::Result<mysql::Rows> BaseTrx::QueryArgs(std::string_view query, std::span<const mysql::Arg> args) {
  if (deferred_.empty()) return conn_.QueryArgs(ctx_, query, args);
  const mysql::Statement one{query, args, true};
  mysql::Reply r = std::move(Send({&one, 1}).front());
  if (r.err) return errors::Fail(r.err);
  return std::move(r.rows);
}

std::vector<mysql::Reply> BaseTrx::BatchArgs(std::span<const mysql::Statement> batch) { return Send(batch); }

std::vector<mysql::Reply> BaseTrx::Send(std::span<const mysql::Statement> batch) {
  if (deferred_.empty()) return conn_.BatchArgs(ctx_, batch);
  const std::vector<std::string> start = std::move(deferred_);
  deferred_.clear();
  std::vector<mysql::Statement> all;
  all.reserve(start.size() + batch.size());
  for (const std::string& st : start) all.push_back({st});
  all.insert(all.end(), batch.begin(), batch.end());
  std::vector<mysql::Reply> replies = conn_.BatchArgs(ctx_, all);
  for (size_t i = 0; i < start.size() && !startErr_; ++i) startErr_ = replies[i].err;
  replies.erase(replies.begin(), replies.begin() + static_cast<std::ptrdiff_t>(start.size()));
  // What the server did not run failed with the start: a caller that wraps it keeps its class.
  if (startErr_) {
    for (mysql::Reply& r : replies) r.err = startErr_;
  }
  return replies;
}

errors::Error BaseTrx::StartBatched() {
  deferring_ = conn_.BatchesStatements();
  errors::Error err = Start();
  deferring_ = false;
  return err;
}

errors::Error BaseTrx::ExecRaw(const std::string& statement) {
  if (deferring_) {
    deferred_.push_back(statement);
    return {};
  }
  if (!deferred_.empty()) {
    const mysql::Statement one{statement};
    return Send({&one, 1}).front().err;
  }
  auto r = conn_.Exec(ctx_, statement);
  return r ? errors::Error() : r.error();
}

void BaseTrx::Execf(errors::Error& err, const std::string& statement) {
  if (err) return;
  if (errors::Error cause = ExecRaw(statement)) err = errors::Wrapf(cause, "{} failed: {}", statement, cause);
}

XATrx::XATrx(context::Context ctx, TSO& tso, mysql::PooledConn& conn, const Config& conf, int branch,
             std::string tag)
    : BaseTrx(std::move(ctx), tso, conn, conf.enable_cts, conf.enable_async_commit),
      branch_(branch),
      tag_(std::move(tag)),
      sessionId_(conn.SessionId()),
      sessionNode_(conn.Node()),
      sessionOpened_(conn.OpenedAt()) {}

std::string XATrx::Xid() const { return XaIdLiteral(Id()); }

std::string XATrx::String() const { return fmt::format("[XATrx: {}]", Xid()); }

errors::Error XATrx::StartWithTs(int64_t ts) {
  startTs_ = ts;
  if (errors::Error err = ExecRaw(fmt::format("XA START {}", Xid()))) return err;
  if (useCts_) return ExecRaw(fmt::format("SET innodb_snapshot_seq = {}", ts));
  return {};
}

errors::Error XATrx::CommitOnePhase() {
  errors::Error err;
  Execf(err, fmt::format("XA END {}", Xid()));
  if (err) return err;
  state_ = State::kCommitSent;
  Execf(err, fmt::format("XA COMMIT {} ONE PHASE", Xid()));
  if (err) return MarkCommitSent(err);
  state_ = State::kCommitted;
  return {};
}

errors::Error XATrx::Prepare() {
  errors::Error err;
  Execf(err, fmt::format("XA END {}", Xid()));
  if (err) return err;
  EnterPrepare();
  Execf(err, fmt::format("XA PREPARE {}", Xid()));
  if (!err) state_ = State::kPrepared;
  return err;
}

errors::Result<int64_t> XATrx::PrepareWithTs(int64_t ts) {
  if (!useAsyncCommit_) return errors::Fail(errors::New("async commit only"));
  if (errors::Error err = ExecRaw(fmt::format("XA END {}", Xid()))) {
    return errors::Fail(errors::Wrap(err, "XA END failed"));
  }
  state_ = State::kEnded;
  if (errors::Error err = ExecRaw(fmt::format("SET innodb_prepare_seq = {}", ts))) {
    return errors::Fail(errors::Wrapf(err, "set prepare_ts failed: {} {}", ts, err));
  }
  EnterPrepare();
  int64_t minCommitTs = 0;
  if (errors::Error err = QueryRow(fmt::format("XA PREPARE {}", Xid())).Scan(minCommitTs)) {
    return errors::Fail(errors::Wrap(err, "get XA PREPARE result failed"));
  }
  state_ = State::kPrepared;
  if (minCommitTs == 0) return errors::Fail(errors::New("invalid min_commit_ts"));
  return minCommitTs;
}

errors::Error XATrx::Commit(int64_t ts) {
  commitTs_ = ts;
  if (useCts_) {
    if (errors::Error err = ExecRaw(fmt::format("SET innodb_commit_seq = {}", ts))) return err;
  }
  state_ = State::kCommitSent;
  errors::Error err;
  Execf(err, fmt::format("XA COMMIT {}", Xid()));
  if (err) return MarkCommitSent(err);
  state_ = State::kCommitted;
  return {};
}

errors::Error XATrx::PrepareAndCommit(const Hook& hook) {
  int64_t commitTs = 0;
  if (useAsyncCommit_) {
    auto minCommitTs = PrepareWithTs(tso_.Next());
    if (!minCommitTs) return minCommitTs.error();
    commitTs = IncTs(*minCommitTs);
  } else {
    if (errors::Error err = Prepare()) return err;
    // Drawn only now, so that it lies above every snapshot taken while the prepare was running.
    commitTs = tso_.Next();
  }
  if (errors::Error err = hook(commitTs)) return err;
  return Commit(commitTs);
}

errors::Error XATrx::Rollback() {
  errors::Error err;
  if (state_ == State::kActive) {
    if (errors::Error endErr = ExecRaw(fmt::format("XA END {}", Xid()))) {
      // The server has already rolled the branch back (after a deadlock, say); it still wants the
      // XA ROLLBACK to forget it.
      if (!XaBranchGone(endErr)) {
        err = errors::Wrap(endErr, "XA END in rollback failed");
      }
    }
  }
  if (!err) {
    if (errors::Error rbErr = ExecRaw(fmt::format("XA ROLLBACK {}", Xid()))) {
      err = errors::Wrap(rbErr, "XA ROLLBACK failed");
    }
  }
  const bool mayBePrepared = state_ == State::kPrepareSent || state_ == State::kPrepared;
  if (!err || XaBranchGone(err)) {
    state_ = State::kRolledBack;
    return {};
  }
  // A branch that was never prepared goes with its session.
  if (LostConnection(err) && !mayBePrepared) return {};
  return err;
}

SimpleTrx::SimpleTrx(context::Context ctx, TSO& tso, mysql::PooledConn& conn, const Config& conf)
    : BaseTrx(std::move(ctx), tso, conn, conf.enable_cts, false) {}

errors::Error SimpleTrx::StartWithTs(int64_t ts) {
  startTs_ = ts;
  if (errors::Error err = ExecRaw("BEGIN")) return err;
  if (useCts_) return ExecRaw(fmt::format("SET innodb_snapshot_seq = {}", ts));
  return {};
}

errors::Error SimpleTrx::CommitOnePhase() { return MarkCommitSent(ExecRaw("COMMIT")); }

errors::Error SimpleTrx::Rollback() {
  errors::Error err = ExecRaw("ROLLBACK");
  if (LostConnection(err)) return {};
  return err;
}

XATrx NewXATrx(const context::Context& ctx, TSO& tso, mysql::PooledConn& conn, const Config& conf,
               std::string tag) {
  return XATrx(ctx, tso, conn, conf, 0, std::move(tag));
}

XATrx NewXATrxWithBranch(const context::Context& ctx, TSO& tso, mysql::PooledConn& conn, const Config& conf,
                         int branch, std::string tag) {
  return XATrx(ctx, tso, conn, conf, branch, std::move(tag));
}

SimpleTrx NewSimpleTrx(const context::Context& ctx, TSO& tso, mysql::PooledConn& conn, const Config& conf) {
  return SimpleTrx(ctx, tso, conn, conf);
}

}  // namespace transfer
