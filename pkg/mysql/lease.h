// A session taken from a pool, shared by the handle that took it and the transactions begun on
// it, and given back to the pool once, at Release or destruction.
//
// Used by one thread at a time, like the session itself.
#pragma once

#include <memory>

#include "pkg/mysql/conn.h"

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

 private:
  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Conn> conn_;
  bool discard_ = false;
};

}  // namespace detail
}  // namespace mysql
