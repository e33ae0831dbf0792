// What the server acknowledged, per account: the highest version an acknowledged commit left on
// each account and the balance it left there, when that acknowledgement came (since the run began)
// and on which node. It is the evidence that a commit the server acknowledged was lost, or that a
// read the server promised to be current was stale: a transfer that commits after reading, under
// its row lock, an account below what was acknowledged before it began; a check that starts after an
// acknowledgement and reads the account below it.
//
// Transfers whose commit's outcome is unknown are counted apart: they may or may not have applied,
// and explain either outcome.
//
// Thread-safety: every worker records and reads at once without a lock of ours: each account is one
// 16-byte atomic cell (version and balance, and when and on which node it was acknowledged), so a
// reader never sees one acknowledgement's version with another's balance, time or node.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

namespace transfer {

class Acked {
 public:
  // What an account held after its newest acknowledged commit.
  struct State {
    int64_t version = -1;  // -1: nothing acknowledged since the run began
    int64_t balance = 0;
    std::chrono::nanoseconds at{0};  // since the run began; 0 for what start-up read
    int node = 0;                    // the node that acknowledged it (0 on a single server); -1 for
                                     // what start-up read, which every node held
  };

  // `accounts` ids 0 .. accounts - 1, every one at the state start-up read (`versions`, `balances`
  // may be empty: nothing known).
  explicit Acked(int64_t accounts, std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now());

  // An acknowledged commit left `version` and `balance` on `id`, as node `node` answered. Keeps the
  // highest version; a lower one arriving late changes nothing. Ids out of range are ignored.
  void Record(int64_t id, int64_t version, int64_t balance, int node = 0);
  // What start-up read: the floor every later read must reach, on every node.
  void Seed(int64_t id, int64_t version, int64_t balance);

  State Get(int64_t id) const;
  int64_t Accounts() const { return accounts_; }

  // Transfers acknowledged as committed, and those whose outcome stayed unknown, since the run began.
  void CountCommitted() { committed_.fetch_add(1, std::memory_order_relaxed); }
  void CountInDoubt() { inDoubt_.fetch_add(1, std::memory_order_relaxed); }
  uint64_t Committed() const { return committed_.load(std::memory_order_relaxed); }
  uint64_t InDoubt() const { return inDoubt_.load(std::memory_order_relaxed); }

  std::chrono::steady_clock::time_point Start() const { return start_; }
  std::chrono::nanoseconds Since(std::chrono::steady_clock::time_point t) const { return t - start_; }

 private:
  struct alignas(16) Cell {
    uint64_t versionBalance;  // version << 32 | balance as 32 bits; kNothing before any
    uint64_t atNode;          // nanoseconds since start << 8 | node
  };
  static constexpr uint64_t kNothing = ~uint64_t{0};

  const int64_t accounts_;
  const std::chrono::steady_clock::time_point start_;
  std::unique_ptr<std::atomic<Cell>[]> cells_;
  std::atomic<uint64_t> committed_{0};
  std::atomic<uint64_t> inDoubt_{0};
};

}  // namespace transfer
