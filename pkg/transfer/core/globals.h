// Process-wide state shared by every plugin: the snapshot lower bound, the greatest snapshot
// timestamp at which the server refused a read as too old. It only grows; reads are atomic loads
// and raises a compare-and-swap, so any thread may call both at any time.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "pkg/context/context.h"

namespace transfer {

class Globals {
 public:
  int64_t SnapshotLowerbound() const { return snapshotLowerbound_.load(); }
  // Raises the bound to `updated` when it is greater, logging "Update snapshot_lower_bound" with
  // "from" and "to" through the context's logger; a proposal not above the bound changes nothing.
  void TryUpdateSnapshotLowerbound(const context::Context& ctx, int64_t updated);

 private:
  std::atomic<int64_t> snapshotLowerbound_{0};
};

inline std::shared_ptr<Globals> NewGlobals() { return std::make_shared<Globals>(); }

}  // namespace transfer
