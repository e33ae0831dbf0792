// The node a new session of a sequential DSN (haMode=sequential) goes to: the node sessions use
// now while it answers and takes writes; else the next such node in the order the DSN lists them,
// wrapping around, which from then on is the node sessions use.
//
// Starting from the node in use rather than from the first one listed keeps a driver on one
// primary: after a failover the old primary may come back writable without having been demoted
// (it then holds commits the new primary never had), and sessions must not drift back to it while
// the new one serves.
//
// Thread-safe: concurrent choices may both move on from a node that failed; they agree on the next.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <optional>

namespace mysql {

class SequentialChoice {
 public:
  // What one attempt on a node found.
  enum class Found { kDown, kReadOnly, kWritable };

  explicit SequentialChoice(size_t nodes) : nodes_(nodes) {}

  // Calls `attempt` on each node from the one in use, in the listed order and wrapping around, up
  // to the first that is writable; that node becomes the one in use and is returned. Nullopt when
  // no node is (`attempt` was then called once on every node).
  std::optional<size_t> Choose(const std::function<Found(size_t)>& attempt);

  // The node sessions use now (the first listed until a choice moves on).
  size_t Current() const { return current_.load(std::memory_order_relaxed); }

 private:
  const size_t nodes_;
  std::atomic<size_t> current_{0};
};

}  // namespace mysql
