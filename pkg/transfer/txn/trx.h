// The transaction wrappers a transfer runs in: an XA branch (XATrx) or a plain BEGIN/COMMIT
// transaction (SimpleTrx) on one dedicated connection. They send the XA statements in order and
// hand the driver's own snapshot, prepare and commit timestamps to the server session.
//
// A wrapper lives for one transfer and is used by one thread at a time, together with its
// connection. It does not own the connection: the caller gives it back to the pool, which closes
// rather than pools a session still inside a transaction. Only the TSO is shared between threads.
#pragma once

#include <chrono>

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/context/context.h"
#include "pkg/errors/errors.h"
#include "pkg/mysql/executor.h"
#include "pkg/mysql/pool.h"
#include "pkg/transfer/core/config.h"
#include "pkg/transfer/core/tso.h"
#include "pkg/transfer/txn/xa_id.h"

namespace transfer {

class Trx {
 public:
  virtual ~Trx() = default;

  virtual errors::Error CommitOnePhase() = 0;
  virtual errors::Result<mysql::ExecResult> ExecArgs(std::string_view query, std::span<const mysql::Arg> args) = 0;
  virtual mysql::Row QueryRowArgs(std::string_view query, std::span<const mysql::Arg> args) = 0;
  virtual errors::Result<mysql::Rows> QueryArgs(std::string_view query, std::span<const mysql::Arg> args) = 0;
  // Statements in one round trip where the session batches them (mysql::Conn::BatchArgs), else
  // one by one; either way none runs after one that failed.
  virtual std::vector<mysql::Reply> BatchArgs(std::span<const mysql::Statement> batch) = 0;
  virtual bool Batches() const = 0;
  // The failure of a start that went with the transaction's first statement (StartBatched).
  virtual const errors::Error& StartErr() const = 0;
  virtual errors::Error Rollback() = 0;
  // Starts with a new timestamp from the TSO.
  virtual errors::Error Start() = 0;
  virtual errors::Error StartWithTs(int64_t ts) = 0;
  // For log records: "[XATrx: 'XID_<startTs>','<branch>']" or "[SimpleTrx]".
  virtual std::string String() const = 0;

  // g++ 12 under -fsanitize=address follows the text branch of arguments that only hold integers
  // and warns that it may be uninitialized.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
  template <class... A>
  errors::Result<mysql::ExecResult> Exec(std::string_view query, A&&... args) {
    const std::array<mysql::Arg, sizeof...(A)> a{mysql::Arg(std::forward<A>(args))...};
    return ExecArgs(query, a);
  }
  // The first row; its Scan reports the statement's error or mysql::ErrNoRows().
  template <class... A>
  mysql::Row QueryRow(std::string_view query, A&&... args) {
    const std::array<mysql::Arg, sizeof...(A)> a{mysql::Arg(std::forward<A>(args))...};
    return QueryRowArgs(query, a);
  }
  template <class... A>
  errors::Result<mysql::Rows> Query(std::string_view query, A&&... args) {
    const std::array<mysql::Arg, sizeof...(A)> a{mysql::Arg(std::forward<A>(args))...};
    return QueryArgs(query, a);
  }
#pragma GCC diagnostic pop
};

// State both wrappers share. Statements run on `conn` under `ctx`.
class BaseTrx : public Trx {
 public:
  errors::Result<mysql::ExecResult> ExecArgs(std::string_view query, std::span<const mysql::Arg> args) override;
  mysql::Row QueryRowArgs(std::string_view query, std::span<const mysql::Arg> args) override;
  errors::Result<mysql::Rows> QueryArgs(std::string_view query, std::span<const mysql::Arg> args) override;
  std::vector<mysql::Reply> BatchArgs(std::span<const mysql::Statement> batch) override;
  bool Batches() const override { return conn_.BatchesStatements(); }
  const errors::Error& StartErr() const override { return startErr_; }
  errors::Error Start() override { return StartWithTs(tso_.Next()); }
  // Start; but where the session batches statements, the start's statements go in one packet with
  // the transaction's first statement, a round trip fewer. A failure of theirs then comes back
  // from that statement, which the server did not run, and stays in StartErr().
  errors::Error StartBatched();

  int64_t StartTs() const { return startTs_; }
  // The timestamp given to the last Commit, 0 before.
  int64_t CommitTs() const { return commitTs_; }

 protected:
  BaseTrx(context::Context ctx, TSO& tso, mysql::PooledConn& conn, bool useCts, bool useAsyncCommit)
      : ctx_(std::move(ctx)), conn_(conn), useAsyncCommit_(useAsyncCommit), useCts_(useCts), tso_(tso) {}

  // Runs a statement that takes no arguments; the error is the driver's, unchanged. While a
  // batched start is being made, only notes it for the next statement.
  errors::Error ExecRaw(const std::string& statement);
  // `batch` behind the statements of a batched start, if any are waiting.
  std::vector<mysql::Reply> Send(std::span<const mysql::Statement> batch);
  // Does nothing once `err` holds an error; otherwise runs `statement` and on failure stores
  // "<statement> failed: <cause>", so a chain of statements reports the one that failed.
  void Execf(errors::Error& err, const std::string& statement);

  context::Context ctx_;
  mysql::PooledConn& conn_;
  bool useAsyncCommit_;
  bool useCts_;
  TSO& tso_;
  int64_t startTs_ = 0;
  int64_t commitTs_ = 0;
  bool deferring_ = false;
  std::vector<std::string> deferred_;
  errors::Error startErr_;
};

class XATrx final : public BaseTrx {
 public:
  // How far the branch got, so that a failure can be undone or finished as the server left it.
  enum class State {
    kActive,       // started (or starting)
    kEnded,        // XA END done
    kPrepareSent,  // XA PREPARE sent, no answer yet or a failed one
    kPrepared,
    kCommitSent,   // XA COMMIT (or ONE PHASE) sent, no answer yet or a failed one
    kCommitted,
    kRolledBack,
  };

  // `tag`: the process's part of the global id (xa_id.h); empty in the form without one.
  XATrx(context::Context ctx, TSO& tso, mysql::PooledConn& conn, const Config& conf, int branch,
        std::string tag = "");

  errors::Error StartWithTs(int64_t ts) override;
  // XA END, then XA COMMIT ... ONE PHASE; no commit timestamp goes to the server. A failure of the
  // commit statement itself carries MarkCommitSent.
  errors::Error CommitOnePhase() override;
  errors::Error Prepare();
  // Prepare under asynchronous commit: sends the prepare timestamp and returns the smallest commit
  // timestamp the server allows for this branch.
  errors::Result<int64_t> PrepareWithTs(int64_t ts);
  // SET innodb_commit_seq (with cts), then XA COMMIT, whose failure carries MarkCommitSent.
  errors::Error Commit(int64_t ts);
  using Hook = std::function<errors::Error(int64_t commitTs)>;
  // Prepares, runs `hook` with the chosen commit timestamp, then commits at it. A failing hook
  // leaves the branch prepared.
  errors::Error PrepareAndCommit(const Hook& hook);
  // XA END (while active) and XA ROLLBACK. Success also for a branch the server already rolled back
  // (1614) and for a session that is gone before the branch was prepared: the server drops such a
  // branch with its session. A branch that may be prepared outlives its session, so that failure
  // comes back, as a lost connection, for the caller to settle on another session.
  errors::Error Rollback() override;
  std::string String() const override;

  State GetState() const { return state_; }
  // The server acknowledged its end: committed or rolled back (or found rolled back already).
  bool Ended() const { return state_ == State::kCommitted || state_ == State::kRolledBack; }
  // XA PREPARE was sent and the branch is not known to have ended: it may be prepared, and then
  // outlives its session.
  bool MayBePrepared() const { return prepareSent_ && !Ended(); }
  int Branch() const { return branch_; }
  DriverXaId Id() const { return {startTs_, branch_, tag_}; }
  // The server's id of the branch's session, noted when the wrapper was made (no round trip): the
  // session to end before XA RECOVER may be believed about this branch (xa_settle.h).
  uint64_t SessionId() const { return sessionId_; }
  // The node that session was opened to, and when (PooledConn::Node, OpenedAt).
  const std::string& SessionNode() const { return sessionNode_; }
  mysql::SessionTime SessionOpened() const { return sessionOpened_; }
  // "'XID_<startTs>[_<tag>]','<branch>'"; meaningful once started.
  std::string Xid() const;

 private:
  void EnterPrepare() {
    state_ = State::kPrepareSent;
    prepareSent_ = true;
  }

  int branch_;
  std::string tag_;
  uint64_t sessionId_;
  std::string sessionNode_;
  mysql::SessionTime sessionOpened_;
  State state_ = State::kActive;
  bool prepareSent_ = false;
};

class SimpleTrx final : public BaseTrx {
 public:
  SimpleTrx(context::Context ctx, TSO& tso, mysql::PooledConn& conn, const Config& conf);

  errors::Error StartWithTs(int64_t ts) override;
  // COMMIT; its failure carries MarkCommitSent.
  errors::Error CommitOnePhase() override;
  // ROLLBACK; success also on a session that is gone, since the server then rolls back itself.
  errors::Error Rollback() override;
  std::string String() const override { return "[SimpleTrx]"; }
};

XATrx NewXATrx(const context::Context& ctx, TSO& tso, mysql::PooledConn& conn, const Config& conf,
               std::string tag = "");
XATrx NewXATrxWithBranch(const context::Context& ctx, TSO& tso, mysql::PooledConn& conn, const Config& conf,
                         int branch, std::string tag = "");
SimpleTrx NewSimpleTrx(const context::Context& ctx, TSO& tso, mysql::PooledConn& conn, const Config& conf);

}  // namespace transfer
