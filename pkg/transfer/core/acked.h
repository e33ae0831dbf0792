// What the server acknowledged, per account: the highest version an acknowledged commit left on
// each account and the balance it left there, when that acknowledgement came (since the run began),
// on which node and a short fingerprint of the transfer. It is the evidence that a commit the server
// acknowledged was lost, that a read the server promised to be current was stale, or that two
// acknowledged commits left one version on an account (a lost update): a transfer that commits
// after reading, under its row lock, an account below what was acknowledged before it began; a
// check that starts after an acknowledgement and reads the account below it; a transfer that read
// without locking and left a version another acknowledged commit had already left.
//
// Transfers whose commit's outcome is unknown are counted apart: they may or may not have applied,
// and explain either outcome.
//
// Thread-safety: every worker records and reads at once without a lock of ours: each account is one
// 16-byte atomic cell (version and balance; when, on which node and by which transfer it was
// acknowledged), so a reader never sees one acknowledgement's version with another's balance, time
// or node.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "pkg/transfer/core/clock.h"

namespace transfer {

class Acked {
 public:
  // What an account held after its newest acknowledged commit.
  struct State {
    int64_t version = -1;  // -1: nothing acknowledged since the run began
    int64_t balance = 0;
    // Since the run began, rounded up to the microsecond; 0 for what start-up read;
    // nanoseconds::max() past the 203 days the cell counts.
    std::chrono::nanoseconds at{0};
    int node = 0;  // the node that acknowledged it (0 on a single server); -1 for what start-up read,
                   // which every node held
  };

  // Who acknowledged a commit and when: made once per commit, for both of its accounts.
  struct Stamp {
    uint64_t word = 0;
  };

  // `accounts` ids 0 .. accounts - 1, nothing known of any until seeded. The run began at `clock`'s
  // now; the times handed in later must be of the same clock, the run's (the one in its contexts).
  explicit Acked(int64_t accounts, std::shared_ptr<const Clock> clock = RealClock());

  // Node `node` acknowledged the commit of transfer `transfer` (its round tag; 0: unknown) at `now`,
  // or now.
  Stamp StampOf(int node, uint64_t transfer, Clock::TimePoint now) const;
  Stamp StampOf(int node, uint64_t transfer) const { return StampOf(node, transfer, clock_->Now()); }

  // An acknowledged commit left `version` and `balance` on `id`. Keeps the highest version; a lower
  // one arriving late changes nothing, and one of the same version leaves the first as it was.
  // Returns that first acknowledgement when it was another transfer's (or what start-up read): two
  // acknowledged commits that left one version. Ids and values out of range are ignored.
  std::optional<State> Record(int64_t id, int64_t version, int64_t balance, Stamp stamp);
  std::optional<State> Record(int64_t id, int64_t version, int64_t balance, int node = 0, uint64_t transfer = 0) {
    return Record(id, version, balance, StampOf(node, transfer));
  }
  // What start-up read: the floor every later read must reach, on every node.
  void Seed(int64_t id, int64_t version, int64_t balance);

  State Get(int64_t id) const;
  int64_t Accounts() const { return accounts_; }

  // Transfers acknowledged as committed, and those whose outcome stayed unknown, since the run began.
  void CountCommitted() { committed_.fetch_add(1, std::memory_order_relaxed); }
  void CountInDoubt() { inDoubt_.fetch_add(1, std::memory_order_relaxed); }
  uint64_t Committed() const { return committed_.load(std::memory_order_relaxed); }
  uint64_t InDoubt() const { return inDoubt_.load(std::memory_order_relaxed); }
  // Versions that a lost update overwrote (one per account of it), as the transfers found them.
  void CountLostUpdate() { lostUpdates_.fetch_add(1, std::memory_order_relaxed); }
  uint64_t LostUpdates() const { return lostUpdates_.load(std::memory_order_relaxed); }

  Clock::TimePoint Start() const { return start_; }
  std::chrono::nanoseconds Since(Clock::TimePoint t) const { return t - start_; }

 private:
  struct alignas(16) Cell {
    uint64_t versionBalance;  // version << 32 | balance as 32 bits; kNothing before any
    uint64_t stamp;           // microseconds since start << 20 | transfer fingerprint << 8 | node
  };
  static constexpr uint64_t kNothing = ~uint64_t{0};

  const int64_t accounts_;
  const std::shared_ptr<const Clock> clock_;
  const Clock::TimePoint start_;
  std::unique_ptr<std::atomic<Cell>[]> cells_;
  std::atomic<uint64_t> committed_{0};
  std::atomic<uint64_t> inDoubt_{0};
  std::atomic<uint64_t> lostUpdates_{0};
};

}  // namespace transfer
