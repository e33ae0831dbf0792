// The node a session of a sequential DSN (haMode=sequential) goes to: the node sessions use now
// while it answers and takes writes; else the next such node in the order the DSN lists them,
// wrapping around, which from then on is the node sessions use.
//
// Starting from the node in use rather than from the first one listed keeps a driver on one
// primary: after a failover the old primary may come back writable without having been demoted
// (it then holds commits the new primary never had), and sessions must not drift back to it while
// the new one serves. A pooled session is held to the same rule before it is handed out again
// (SequentialDialer): one on another node than the one in use, or on a node found read-only, is
// closed, so the driver never stays behind on a node that was demoted under it.
//
// Thread-safe: concurrent choices may both move on from a node that failed; they agree on the next.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/mysql/conn.h"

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

// Sessions of a sequential DSN. A new session goes to the node SequentialChoice settles on, where
// `SELECT @@GLOBAL.read_only` is asked: a user with the right to pass read_only would write on a
// replica, so the variable decides, never a first write. Before the pool hands a session out again
// (Conn::Fits) it is kept only while its node is the one in use and was last found writable.
//
// What a node was found to be is shared by its sessions and trusted for kTrustFor, so a busy pool
// asks each node about once a second (on the session being handed out), not once a transaction; a
// failure of any statement on one of its sessions makes the next hand-out ask at once, since a
// switchover first shows as writes refused.
//
// Thread-safe, as a Dialer; its sessions follow the rules of Conn.
class SequentialDialer final : public Dialer {
 public:
  using DialNode = std::function<errors::Result<std::unique_ptr<Conn>>(const context::Context&, size_t node)>;
  using Now = std::function<std::chrono::steady_clock::time_point()>;

  static constexpr std::chrono::seconds kTrustFor{1};

  // `names`: the nodes in the DSN's order, as messages name them. `now` is the clock the trust is
  // measured on (a test's own).
  SequentialDialer(std::vector<std::string> names, DialNode dial, Now now = &std::chrono::steady_clock::now);

  // A session on the chosen node. With none writable, the server's own refusal of a write (1290)
  // naming the read-only nodes, so that callers class it as they class that; with every node down,
  // the last node's error.
  errors::Result<std::unique_ptr<Conn>> Dial(const context::Context& ctx) override;

  size_t Current() const;

  struct Shared;  // the choice and each node's last finding, shared with the sessions

 private:
  const std::vector<std::string> names_;
  const DialNode dial_;
  const std::shared_ptr<Shared> shared_;
};

}  // namespace mysql
