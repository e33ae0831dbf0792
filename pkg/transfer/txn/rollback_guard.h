// Ends a transaction that a read opened with "ROLLBACK" on every way out. A failed ROLLBACK is
// logged through the context's logger, unless the run is stopping or the session is gone: the
// server then rolls back on its own. Used by one thread, with its session.
#pragma once

#include "pkg/context/context.h"
#include "pkg/logutils/ctx.h"
#include "pkg/mysql/executor.h"
#include "pkg/transfer/core/failure.h"

namespace transfer {

class RollbackGuard {
 public:
  RollbackGuard(const context::Context& ctx, mysql::Executor& conn) : ctx_(ctx), conn_(conn) {}
  ~RollbackGuard() {
    auto r = conn_.Exec(ctx_, "ROLLBACK");
    if (!r && !ctx_.Done() && !LostConnection(r.error())) {
      logutils::FromContext(ctx_).Error("ROLLBACK failed.", {logging::Err(r.error())});
    }
  }
  RollbackGuard(const RollbackGuard&) = delete;
  RollbackGuard& operator=(const RollbackGuard&) = delete;

 private:
  const context::Context& ctx_;
  mysql::Executor& conn_;
};

}  // namespace transfer
