// A pool of server sessions with limits on open and idle ones, and the handle of one session
// taken from it for a caller alone.
//
// Pool is thread-safe and always held by shared_ptr. A PooledConn is move-only, used by one thread
// at a time, and gives its session back when closed or destroyed; a session that saw a connection
// failure, an interruption or that still has a transaction open is closed instead of pooled.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/context/context.h"
#include "pkg/mysql/conn.h"
#include "pkg/mysql/dsn.h"
#include "pkg/mysql/executor.h"
#include "pkg/mysql/lease.h"
#include "pkg/mysql/tx.h"

namespace mysql {

class PooledConn final : public detail::LeaseExecutor {
 public:
  PooledConn() = default;
  explicit PooledConn(std::shared_ptr<detail::Lease> lease) : LeaseExecutor(std::move(lease)) {}
  PooledConn(PooledConn&&) noexcept = default;
  PooledConn& operator=(PooledConn&& o) noexcept;
  PooledConn(const PooledConn&) = delete;
  PooledConn& operator=(const PooledConn&) = delete;
  ~PooledConn() override { Close(); }

  // Gives the session back; later statements fail with ErrConnDone(). Idempotent.
  void Close();
  // The session is closed when given back, never handed out again: it may hold what no later
  // user must inherit, such as an XA branch that may be prepared. Idempotent.
  void Discard();
  // The server's id of the session (Conn::SessionId), no round trip; 0 once given back.
  uint64_t SessionId() const;
  // Conn::Node and Conn::OpenedAt of the session; empty and the epoch once given back.
  std::string Node() const;
  std::chrono::steady_clock::time_point OpenedAt() const;

  // Sends "START TRANSACTION READ ONLY". The transaction must end before this handle closes.
  errors::Result<Tx> BeginReadOnly(const context::Context& ctx);

  // Conn::BatchArgs on the session; once given back, the first statement fails with ErrConnDone().
  std::vector<Reply> BatchArgs(const context::Context& ctx, std::span<const Statement> batch);
  bool BatchesStatements() const;

 private:
  errors::Error Unusable() const override;
};

class Pool final : public Executor, public std::enable_shared_from_this<Pool> {
 public:
  // A pool of MariaDB Connector/C sessions. Only the DSN's form is checked; sessions are opened
  // on first use.
  static errors::Result<std::shared_ptr<Pool>> Open(std::string_view dsn);
  // The same for a parsed DSN. With several addresses, each new session goes to the first one
  // that answers.
  static std::shared_ptr<Pool> Open(DSN dsn);
  // A pool over any source of sessions (a fake server in tests).
  static std::shared_ptr<Pool> New(std::unique_ptr<Dialer> dialer);

  // n <= 0: no limit (the default). Lowers the idle limit to n when it is higher.
  void SetMaxOpenConns(int n);
  // n <= 0: keep none. At most the open limit. The default is 2.
  void SetMaxIdleConns(int n);
  // Which failed statements leave their session of no further use, though the connection stands
  // (a server error that every later statement of the session would meet too): such a session is
  // closed when given back instead of pooled. The library's own connection failures need no
  // breaker. Set before the first Get; empty by default.
  void SetSessionBreaker(std::function<bool(const errors::Error&)> breaks);
  // Statements every new session runs, in order, before it is handed out (a session setting such
  // as its isolation level). A session whose statement fails is closed, and the Get that opened it
  // fails with that error. Sessions already open are left as they are: set before the first Get.
  void SetSessionStatements(std::vector<std::string> statements);

  // An idle session, a new one within the open limit, or the next one given back. Waiters are
  // served in order; a cancelled ctx ends the wait with the context's error.
  errors::Result<PooledConn> Get(const context::Context& ctx);

  // Closes idle sessions, fails waiters and later Gets with ErrPoolClosed(); sessions in use are
  // closed when given back.
  void Close();

  struct Stats {
    int open = 0;  // open or being opened, idle or in use
    int idle = 0;
    int waiting = 0;
  };
  Stats GetStats() const;

  // Statements on any pooled session, given back as soon as the statement is done: at once for
  // Exec and Query (their rows are held in memory), after the visit for Stream.
  errors::Result<ExecResult> ExecArgs(const context::Context& ctx, std::string_view query,
                                      std::span<const Arg> args) override;
  errors::Result<Rows> QueryArgs(const context::Context& ctx, std::string_view query,
                                 std::span<const Arg> args) override;
  errors::Error StreamArgs(const context::Context& ctx, std::string_view query, std::span<const Arg> args,
                           const RowVisitor& visit) override;

  struct PrivateTag {};
  Pool(PrivateTag, std::unique_ptr<Dialer> dialer) : dialer_(std::move(dialer)) {}
  ~Pool() override;

 private:
  friend class detail::Lease;
  struct Waiter {
    std::condition_variable cv;
    std::unique_ptr<Conn> conn;  // handed over by Put
    bool slot = false;           // may open a new session (counted in open_)
    bool cancelled = false;
    errors::Error err;
    bool Ready() const { return conn || slot || cancelled || err; }
  };

  errors::Result<std::unique_ptr<Conn>> Acquire(const context::Context& ctx);
  // An idle session, one given back, or a new one (`dialled`), without asking whether it fits.
  errors::Result<std::unique_ptr<Conn>> AcquireOnce(const context::Context& ctx, bool& dialled);
  errors::Result<std::unique_ptr<Conn>> DialCounted(const context::Context& ctx);
  // `reuse` false: closed, whatever the session's state.
  void Put(std::unique_ptr<Conn> conn, bool reuse = true);
  // Changes the limits under the lock, keeps idle within open, and lets waiters in or idle
  // connections go as the new limits allow.
  void SetLimits(const std::function<void(int& maxOpen, int& maxIdle)>& change);
  void GrantSlotsLocked();
  void TrimIdleLocked(std::vector<std::unique_ptr<Conn>>& drop);
  bool RoomLocked() const { return maxOpen_ <= 0 || open_ < maxOpen_; }

  const std::unique_ptr<Dialer> dialer_;
  mutable std::mutex mu_;
  int maxOpen_ = 0;
  int maxIdle_ = 2;
  std::vector<std::string> sessionStatements_;
  std::function<bool(const errors::Error&)> breaks_;  // set before the first Get, then only read
  int open_ = 0;
  bool closed_ = false;
  std::vector<std::unique_ptr<Conn>> idle_;  // most recently used last
  std::deque<Waiter*> waiters_;
};

}  // namespace mysql
