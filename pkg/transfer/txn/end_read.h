// Ends a transaction that a read opened, with "ROLLBACK"; callers run it from a scope::Exit so
// that it runs on every way out. A failed ROLLBACK is logged through the context's logger, unless
// the run is stopping or the session is gone: the server then rolls back on its own. Used by one
// thread, with its session.
#pragma once

#include "pkg/context/context.h"
#include "pkg/logutils/ctx.h"
#include "pkg/mysql/executor.h"
#include "pkg/transfer/failure/failure.h"

namespace transfer {

// A rollback that fails in a node's trouble (a class the run rides through) is the same fault the
// round's own "Round failed." already names: a second line would only double it, so it is written
// at debug level. One refused for good is worth a warning; neither ends the run, so never ERROR.
inline void LogFailedRollback(const logging::Logger& log, const logging::Msg& message, const errors::Error& err) {
  if (Classify(err) == FailureClass::kError) {
    log.WithoutStack().Warn(message, {logging::String("class", ClassName(FailureClass::kError)), logging::Err(err)});
  } else {
    log.Debug(message, {logging::String("class", ClassName(Classify(err))), logging::Err(err)});
  }
}

inline void EndRead(const context::Context& ctx, mysql::Executor& conn) {
  auto r = conn.Exec(ctx, "ROLLBACK");
  if (!r && !ctx.Done() && !LostConnection(r.error())) {
    LogFailedRollback(logutils::FromContext(ctx), "ROLLBACK failed.", r.error());
  }
}

}  // namespace transfer
