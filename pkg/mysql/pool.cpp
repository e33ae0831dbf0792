#include "pkg/mysql/pool.h"

#include "pkg/context/activity.h"

#include <algorithm>

#include "pkg/mysql/dsn.h"
#include "pkg/mysql/errors.h"
#include "pkg/mysql/maria_conn.h"

namespace mysql {

// ---- Lease and PooledConn ----

namespace detail {

Lease::Lease(std::shared_ptr<Pool> pool, std::unique_ptr<Conn> conn)
    : pool_(std::move(pool)), conn_(std::move(conn)) {}

void Lease::Release() {
  if (conn_) pool_->Put(std::move(conn_), !discard_);
}

void Lease::Failed(const errors::Error& err) {
  if (err && pool_->breaks_ && pool_->breaks_(err)) discard_ = true;
}

errors::Result<ExecResult> LeaseExecutor::ExecArgs(const context::Context& ctx, std::string_view query,
                                                   std::span<const Arg> args) {
  if (auto err = Unusable()) return errors::Fail(err);
  return lease_->Seen(lease_->conn()->ExecArgs(ctx, query, args));
}

errors::Result<Rows> LeaseExecutor::QueryArgs(const context::Context& ctx, std::string_view query,
                                              std::span<const Arg> args) {
  if (auto err = Unusable()) return errors::Fail(err);
  return lease_->Seen(lease_->conn()->QueryArgs(ctx, query, args));
}

errors::Error LeaseExecutor::StreamArgs(const context::Context& ctx, std::string_view query,
                                        std::span<const Arg> args, const RowVisitor& visit) {
  if (auto err = Unusable()) return err;
  errors::Error err = lease_->conn()->StreamArgs(ctx, query, args, visit);
  lease_->Failed(err);
  return err;
}

}  // namespace detail

PooledConn& PooledConn::operator=(PooledConn&& o) noexcept {
  if (this != &o) {
    Close();
    lease_ = std::move(o.lease_);
  }
  return *this;
}

void PooledConn::Close() {
  if (!lease_) return;
  // Release now even if a transaction handle still shares the lease: it then sees ErrConnDone().
  lease_->Release();
  lease_.reset();
}

void PooledConn::Discard() {
  if (lease_) lease_->Discard();
}

std::string PooledConn::Node() const {
  if (!lease_ || lease_->conn() == nullptr) return {};
  return lease_->conn()->Node();
}

std::chrono::steady_clock::time_point PooledConn::OpenedAt() const {
  if (!lease_ || lease_->conn() == nullptr) return {};
  return lease_->conn()->OpenedAt();
}

uint64_t PooledConn::SessionId() const {
  if (!lease_ || !lease_->conn()) return 0;
  return lease_->conn()->SessionId();
}

errors::Result<Tx> PooledConn::BeginReadOnly(const context::Context& ctx) {
  auto r = ExecArgs(ctx, "START TRANSACTION READ ONLY", {});
  if (!r) return errors::Fail(r.error());
  return Tx(lease_, ctx);
}

errors::Error PooledConn::Unusable() const {
  if (!lease_ || !lease_->conn()) return ErrConnDone();
  return {};
}

std::vector<Reply> PooledConn::BatchArgs(const context::Context& ctx, std::span<const Statement> batch) {
  if (lease_ && lease_->conn()) {
    std::vector<Reply> replies = lease_->conn()->BatchArgs(ctx, batch);
    for (const Reply& r : replies) lease_->Failed(r.err);
    return replies;
  }
  std::vector<Reply> replies(batch.size());
  for (size_t i = 0; i < replies.size(); ++i) replies[i].err = i == 0 ? ErrConnDone() : ErrNotRun();
  return replies;
}

bool PooledConn::BatchesStatements() const { return lease_ && lease_->conn() && lease_->conn()->BatchesStatements(); }

// ---- Pool ----

errors::Result<std::shared_ptr<Pool>> Pool::Open(std::string_view dsn) {
  auto parsed = ParseDSN(dsn);
  if (!parsed) return errors::Fail(parsed.error());
  return Open(std::move(*parsed));
}

std::shared_ptr<Pool> Pool::Open(DSN dsn) { return New(NewMariaDialer(std::move(dsn))); }

std::shared_ptr<Pool> Pool::New(std::unique_ptr<Dialer> dialer) {
  return std::make_shared<Pool>(PrivateTag{}, std::move(dialer));
}

Pool::~Pool() { Close(); }

void Pool::TrimIdleLocked(std::vector<std::unique_ptr<Conn>>& drop) {
  while (idle_.size() > static_cast<size_t>(maxIdle_)) {
    // The least recently used go first.
    drop.push_back(std::move(idle_.front()));
    idle_.erase(idle_.begin());
    --open_;
  }
}

void Pool::SetMaxOpenConns(int n) {
  SetLimits([n](int& maxOpen, int&) { maxOpen = std::max(n, 0); });
}

void Pool::SetMaxIdleConns(int n) {
  SetLimits([n](int&, int& maxIdle) { maxIdle = std::max(n, 0); });
}

void Pool::SetLimits(const std::function<void(int& maxOpen, int& maxIdle)>& change) {
  // Closed outside the lock: closing a connection may wait on the network.
  std::vector<std::unique_ptr<Conn>> drop;
  std::lock_guard lk(mu_);
  change(maxOpen_, maxIdle_);
  if (maxOpen_ > 0 && maxIdle_ > maxOpen_) maxIdle_ = maxOpen_;
  TrimIdleLocked(drop);
  GrantSlotsLocked();
}

void Pool::SetSessionBreaker(std::function<bool(const errors::Error&)> breaks) {
  std::lock_guard lk(mu_);
  breaks_ = std::move(breaks);
}

void Pool::SetSessionStatements(std::vector<std::string> statements) {
  std::lock_guard lk(mu_);
  sessionStatements_ = std::move(statements);
}

Pool::Stats Pool::GetStats() const {
  std::lock_guard lk(mu_);
  return Stats{open_, static_cast<int>(idle_.size()), static_cast<int>(waiters_.size())};
}

void Pool::GrantSlotsLocked() {
  while (!waiters_.empty() && RoomLocked()) {
    Waiter* w = waiters_.front();
    waiters_.pop_front();
    w->slot = true;
    ++open_;
    w->cv.notify_one();
  }
}

void Pool::Close() {
  std::vector<std::unique_ptr<Conn>> drop;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    open_ -= static_cast<int>(idle_.size());
    drop = std::move(idle_);
    idle_.clear();
    for (Waiter* w : waiters_) {
      w->err = ErrPoolClosed();
      w->cv.notify_one();
    }
    waiters_.clear();
  }
}

void Pool::Put(std::unique_ptr<Conn> conn, bool reuse) {
  std::unique_ptr<Conn> drop;  // closed after the lock is released: closing talks to the server
  std::lock_guard lk(mu_);
  const bool over = maxOpen_ > 0 && open_ > maxOpen_;
  if (closed_ || over || !reuse || !conn->Reusable()) {
    drop = std::move(conn);
    --open_;
    GrantSlotsLocked();
  } else if (!waiters_.empty()) {
    Waiter* w = waiters_.front();
    waiters_.pop_front();
    w->conn = std::move(conn);
    w->cv.notify_one();
  } else if (idle_.size() < static_cast<size_t>(maxIdle_)) {
    idle_.push_back(std::move(conn));
  } else {
    drop = std::move(conn);
    --open_;
  }
  // `lk` is released before `drop` is destroyed (reverse order of declaration).
}

errors::Result<std::unique_ptr<Conn>> Pool::DialCounted(const context::Context& ctx) {
  errors::Result<std::unique_ptr<Conn>> c;
  {
    const context::Doing doing = context::Note(ctx, "connecting to the server");
    c = dialer_->Dial(ctx);
    std::vector<std::string> statements;
    if (c) {
      std::lock_guard lk(mu_);
      statements = sessionStatements_;
    }
    for (const std::string& statement : statements) {
      if (auto r = (*c)->ExecArgs(ctx, statement, {}); !r) {
        c = errors::Fail(errors::Wrapf(r.error(), "{} failed: {}", statement, r.error()));
        break;  // the session goes with the value it held
      }
    }
  }
  std::unique_ptr<Conn> drop;
  std::lock_guard lk(mu_);
  if (c && closed_) {
    drop = std::move(*c);
    c = errors::Fail(ErrPoolClosed());
  }
  if (!c) {
    --open_;
    GrantSlotsLocked();
  }
  return c;
}

errors::Result<std::unique_ptr<Conn>> Pool::Acquire(const context::Context& ctx) {
  for (;;) {
    bool dialled = false;
    auto c = AcquireOnce(ctx, dialled);
    if (!c || dialled) return c;
    // Asked outside the lock: it may take a round trip. A session that no longer fits is closed,
    // which frees its slot, so this ends with a fitting session, a new one or a failure.
    if ((*c)->Fits(ctx)) return c;
    Put(std::move(*c), false);
  }
}

errors::Result<std::unique_ptr<Conn>> Pool::AcquireOnce(const context::Context& ctx, bool& dialled) {
  if (auto err = ctx.Err()) return errors::Fail(err);
  std::vector<std::unique_ptr<Conn>> dead;  // destroyed last, outside the lock
  Waiter w;
  {
    std::unique_lock lk(mu_);
    if (closed_) return errors::Fail(ErrPoolClosed());
    while (!idle_.empty()) {
      auto c = std::move(idle_.back());
      idle_.pop_back();
      if (c->Alive()) return c;
      dead.push_back(std::move(c));
      --open_;
    }
    GrantSlotsLocked();  // room that dead sessions freed goes to earlier waiters first
    if (RoomLocked()) {  // and so no one waits
      ++open_;
      lk.unlock();
      dialled = true;
      return DialCounted(ctx);
    }
    waiters_.push_back(&w);
  }

  // Registered without the lock: the callback takes it, and runs at once if ctx is already done.
  context::CancelCallback cb = ctx.OnCancel([this, &w] {
    std::lock_guard lk(mu_);
    w.cancelled = true;
    w.cv.notify_one();
  });
  const context::Doing doing = context::Note(ctx, "waiting for a free session of the pool");
  std::unique_lock lk(mu_);
  w.cv.wait(lk, [&] { return w.Ready(); });
  if (auto it = std::find(waiters_.begin(), waiters_.end(), &w); it != waiters_.end()) {
    waiters_.erase(it);
  }
  const bool cancelled = w.cancelled || ctx.Done();
  lk.unlock();
  cb.Reset();

  if (w.err) return errors::Fail(w.err);
  if (cancelled) {
    if (w.conn) Put(std::move(w.conn));
    if (w.slot) {
      std::lock_guard relk(mu_);
      --open_;
      GrantSlotsLocked();
    }
    return errors::Fail(ctx.Err() ? ctx.Err() : context::Canceled());
  }
  if (w.conn) return std::move(w.conn);
  dialled = true;
  return DialCounted(ctx);
}

errors::Result<PooledConn> Pool::Get(const context::Context& ctx) {
  auto c = Acquire(ctx);
  if (!c) return errors::Fail(c.error());
  return PooledConn(std::make_shared<detail::Lease>(shared_from_this(), std::move(*c)));
}

errors::Result<ExecResult> Pool::ExecArgs(const context::Context& ctx, std::string_view query,
                                          std::span<const Arg> args) {
  auto c = Get(ctx);
  if (!c) return errors::Fail(c.error());
  return c->ExecArgs(ctx, query, args);
}

errors::Result<Rows> Pool::QueryArgs(const context::Context& ctx, std::string_view query,
                                     std::span<const Arg> args) {
  auto c = Get(ctx);
  if (!c) return errors::Fail(c.error());
  return c->QueryArgs(ctx, query, args);
}

errors::Error Pool::StreamArgs(const context::Context& ctx, std::string_view query, std::span<const Arg> args,
                               const RowVisitor& visit) {
  auto c = Get(ctx);
  if (!c) return c.error();
  return c->StreamArgs(ctx, query, args, visit);
}

}  // namespace mysql
