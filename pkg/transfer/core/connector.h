// Access to one database's connection pool, shared by every plugin that talks to that database:
// a dedicated connection (one server session) for a caller alone, or the pool itself for
// statements that may run on any session. Thread-safe.
#pragma once

#include <memory>

#include "pkg/context/context.h"
#include "pkg/mysql/pool.h"

namespace transfer {

class Connector {
 public:
  explicit Connector(std::shared_ptr<mysql::Pool> db) : db_(std::move(db)) {}

  // A dedicated connection, given back when the handle is closed or destroyed. Waits for a free
  // one within the pool's limits; a cancelled context ends the wait with its error.
  errors::Result<mysql::PooledConn> Get(const context::Context& ctx) const { return db_->Get(ctx); }
  mysql::Pool& Raw() const { return *db_; }

 private:
  std::shared_ptr<mysql::Pool> db_;
};

inline std::shared_ptr<Connector> NewConnector(std::shared_ptr<mysql::Pool> db) {
  return std::make_shared<Connector>(std::move(db));
}

// The pool limits every pool of the driver gets.
inline constexpr int kMaxOpenConns = 1024;
inline constexpr int kMaxIdleConns = 1024;

}  // namespace transfer
