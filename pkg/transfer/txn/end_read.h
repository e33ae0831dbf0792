// Ends a transaction that a read opened, with "ROLLBACK"; callers run it from a scope::Exit so
// that it runs on every way out. A failed ROLLBACK is logged through the context's logger, unless
// the run is stopping or the session is gone: the server then rolls back on its own. Used by one
// thread, with its session.
#pragma once

#include "pkg/context/context.h"
#include "pkg/logutils/ctx.h"
#include "pkg/mysql/executor.h"
#include "pkg/transfer/core/failure.h"

namespace transfer {

inline void EndRead(const context::Context& ctx, mysql::Executor& conn) {
  auto r = conn.Exec(ctx, "ROLLBACK");
  if (!r && !ctx.Done() && !LostConnection(r.error())) {
    logutils::FromContext(ctx).Error("ROLLBACK failed.", {logging::Err(r.error())});
  }
}

}  // namespace transfer
