#include "pkg/transfer/core/acked.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace transfer {

namespace {

// The columns are INT: both fit 32 bits, and a version never is all ones.
bool Fits(int64_t version, int64_t balance) {
  return version >= 0 && version <= std::numeric_limits<int32_t>::max() &&
         balance >= std::numeric_limits<int32_t>::min() && balance <= std::numeric_limits<int32_t>::max();
}

uint64_t Pack(int64_t version, int64_t balance) {
  return uint64_t(version) << 32 | uint32_t(int32_t(balance));
}

int64_t VersionOf(uint64_t word) { return int64_t(word >> 32); }
int64_t BalanceOf(uint64_t word) { return int32_t(uint32_t(word)); }

// The stamp: 44 bits of microseconds (203 days), 12 of the transfer's fingerprint, 8 of the node.
constexpr int kMicrosShift = 20;
constexpr uint64_t kMicrosMax = (uint64_t{1} << 44) - 1;
constexpr int kPrintShift = 8;
constexpr uint64_t kPrintMask = 0xfff;
// The node of what start-up read: every node held it.
constexpr uint64_t kEveryNode = 0xff;

uint64_t NodeOf(uint64_t stamp) { return stamp & 0xff; }
uint64_t PrintOf(uint64_t stamp) { return stamp >> kPrintShift & kPrintMask; }
// Past what the stamp counts the time is not known: never before a read, so never held against one.
std::chrono::nanoseconds AtOf(uint64_t stamp) {
  const uint64_t micros = stamp >> kMicrosShift;
  if (micros >= kMicrosMax) return std::chrono::nanoseconds::max();
  return std::chrono::microseconds(micros);
}

// Two transfers share a fingerprint once in 4095: the second's lost update then goes unseen here,
// never a transfer taken for another. 0 is kept for a transfer not known.
uint64_t Fingerprint(uint64_t transfer) {
  if (transfer == 0) return 0;
  uint64_t z = transfer + 0x9e3779b97f4a7c15;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
  z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
  z ^= z >> 31;
  return z % kPrintMask + 1;
}

}  // namespace

Acked::Acked(int64_t accounts, std::shared_ptr<const Clock> clock)
    : accounts_(accounts < 0 ? 0 : accounts),
      clock_(clock ? std::move(clock) : RealClock()),
      start_(clock_->Now()),
      cells_(std::make_unique<std::atomic<Cell>[]>(static_cast<size_t>(accounts_))) {
  for (int64_t i = 0; i < accounts_; i++) cells_[i].store(Cell{kNothing, 0}, std::memory_order_relaxed);
}

Acked::Stamp Acked::StampOf(int node, uint64_t transfer, Clock::TimePoint now) const {
  // Rounded up: a check that began within the same microsecond is never held to it.
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - start_).count();
  const uint64_t micros = std::min<uint64_t>(ns <= 0 ? 0 : (uint64_t(ns) + 999) / 1000, kMicrosMax);
  return {micros << kMicrosShift | Fingerprint(transfer) << kPrintShift | uint8_t(std::clamp(node, 0, 254))};
}

void Acked::Seed(int64_t id, int64_t version, int64_t balance) {
  if (id < 0 || id >= accounts_ || !Fits(version, balance)) return;
  cells_[id].store(Cell{Pack(version, balance), kEveryNode}, std::memory_order_relaxed);
}

std::optional<Acked::State> Acked::Record(int64_t id, int64_t version, int64_t balance, Stamp stamp) {
  if (id < 0 || id >= accounts_ || !Fits(version, balance)) return std::nullopt;
  const Cell want{Pack(version, balance), stamp.word};
  std::atomic<Cell>& cell = cells_[id];
  Cell cur = cell.load(std::memory_order_acquire);
  // Acknowledgements of one account may arrive out of order: the highest version stays. One of the
  // same version stays as the first left it; another balance there is for the transfers to find.
  for (;;) {
    if (cur.versionBalance != kNothing) {
      const int64_t held = VersionOf(cur.versionBalance);
      if (held > version) return std::nullopt;
      if (held == version) {
        const uint64_t print = PrintOf(stamp.word);
        // What start-up read has no transfer of its own: any transfer that leaves it again is another.
        const bool seeded = NodeOf(cur.stamp) == kEveryNode;
        if (print == 0 || (!seeded && PrintOf(cur.stamp) == print)) return std::nullopt;
        return State{held, BalanceOf(cur.versionBalance), seeded ? std::chrono::nanoseconds(0) : AtOf(cur.stamp),
                     seeded ? -1 : int(NodeOf(cur.stamp))};
      }
    }
    if (cell.compare_exchange_weak(cur, want, std::memory_order_acq_rel, std::memory_order_acquire)) {
      return std::nullopt;
    }
  }
}

Acked::State Acked::Get(int64_t id) const {
  if (id < 0 || id >= accounts_) return {};
  const Cell c = cells_[id].load(std::memory_order_acquire);
  if (c.versionBalance == kNothing) return {};
  if (NodeOf(c.stamp) == kEveryNode) return {VersionOf(c.versionBalance), BalanceOf(c.versionBalance), {}, -1};
  return {VersionOf(c.versionBalance), BalanceOf(c.versionBalance), AtOf(c.stamp), int(NodeOf(c.stamp))};
}

}  // namespace transfer
