// A read-only transaction on a dedicated connection ("START TRANSACTION READ ONLY", the server's
// default isolation level). Statements run on that connection; Commit or Rollback ends it, and a
// transaction still open at destruction is rolled back. When even that fails, the session is not
// pooled again (a session with an open transaction never is).
//
// Used by the thread that owns the connection.
#pragma once

#include <memory>

#include "pkg/context/context.h"
#include "pkg/mysql/executor.h"
#include "pkg/mysql/lease.h"

namespace mysql {

class Tx final : public detail::LeaseExecutor {
 public:
  Tx() = default;
  // `ctx` is the context of Begin; Commit and Rollback run under it.
  Tx(std::shared_ptr<detail::Lease> lease, context::Context ctx)
      : LeaseExecutor(std::move(lease)), ctx_(std::move(ctx)) {}
  Tx(Tx&& o) noexcept = default;
  Tx& operator=(Tx&& o) noexcept;
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;
  ~Tx() override;

  // Sends "COMMIT" / "ROLLBACK"; either ends the transaction, also when it fails.
  errors::Error Commit();
  errors::Error Rollback();

 private:
  errors::Error End(std::string_view statement);
  // lease_ is empty once ended.
  errors::Error Unusable() const override;

  context::Context ctx_;
};

}  // namespace mysql
