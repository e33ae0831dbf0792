// A session taken from a pool, shared by the handle that took it and the transactions begun on
// it, and given back to the pool once, at Release or destruction; and what those handles run
// their statements through.
//
// Used by one thread at a time, like the session itself.
#pragma once

#include <memory>

#include "pkg/mysql/conn.h"
#include "pkg/mysql/executor.h"

namespace mysql {

class Pool;

namespace detail {

class Lease {
 public:
  Lease(std::shared_ptr<Pool> pool, std::unique_ptr<Conn> conn);
  ~Lease() { Release(); }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  // The session, or nullptr once given back.
  Conn* conn() const { return conn_.get(); }
  void Release();
  // Release closes the session instead of pooling it.
  void Discard() { discard_ = true; }
  // A statement on the session failed with `err`: the session is discarded when the pool's
  // breaker (Pool::SetSessionBreaker) says the server will take no more of it.
  void Failed(const errors::Error& err);
  // Failed for a statement's result, handed back as it is.
  template <class T>
  errors::Result<T> Seen(errors::Result<T> r) {
    if (!r) Failed(r.error());
    return r;
  }

 private:
  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Conn> conn_;
  bool discard_ = false;
};

// The statements of a handle on a lease (PooledConn, Tx): each runs on the session while the
// handle may use it, and its failure goes to Lease::Failed.
class LeaseExecutor : public Executor {
 public:
  errors::Result<ExecResult> ExecArgs(const context::Context& ctx, std::string_view query,
                                      std::span<const Arg> args) final;
  errors::Result<Rows> QueryArgs(const context::Context& ctx, std::string_view query,
                                 std::span<const Arg> args) final;
  errors::Error StreamArgs(const context::Context& ctx, std::string_view query, std::span<const Arg> args,
                           const RowVisitor& visit) final;

 protected:
  LeaseExecutor() = default;
  explicit LeaseExecutor(std::shared_ptr<Lease> lease) : lease_(std::move(lease)) {}
  LeaseExecutor(LeaseExecutor&&) noexcept = default;
  LeaseExecutor& operator=(LeaseExecutor&&) noexcept = default;
  ~LeaseExecutor() override = default;

  // Why no statement may run now (the handle ended, the session given back), or nothing: then
  // lease_ holds a session.
  virtual errors::Error Unusable() const = 0;

  std::shared_ptr<Lease> lease_;
};

}  // namespace detail
}  // namespace mysql
