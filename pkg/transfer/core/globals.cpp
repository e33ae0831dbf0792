#include "pkg/transfer/core/globals.h"

#include "pkg/logutils/ctx.h"

namespace transfer {

void Globals::TryUpdateSnapshotLowerbound(const context::Context& ctx, int64_t updated) {
  logging::Logger logger = logutils::FromContext(ctx);
  int64_t old = snapshotLowerbound_.load();
  for (;;) {
    if (updated <= old) return;
    if (snapshotLowerbound_.compare_exchange_weak(old, updated)) break;
  }
  logger.Info("Update snapshot_lower_bound", {logging::Int("from", old), logging::Int("to", updated)});
}

}  // namespace transfer
