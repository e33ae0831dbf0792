#include "pkg/transfer/core/acked.h"

#include <algorithm>
#include <limits>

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

// The node of what start-up read: every node held it.
constexpr uint64_t kEveryNode = 0xff;
int64_t BalanceOf(uint64_t word) { return int32_t(uint32_t(word)); }

}  // namespace

Acked::Acked(int64_t accounts, std::chrono::steady_clock::time_point start)
    : accounts_(accounts < 0 ? 0 : accounts),
      start_(start),
      cells_(std::make_unique<std::atomic<Cell>[]>(static_cast<size_t>(accounts_))) {
  for (int64_t i = 0; i < accounts_; i++) cells_[i].store(Cell{kNothing, 0}, std::memory_order_relaxed);
}

void Acked::Seed(int64_t id, int64_t version, int64_t balance) {
  if (id < 0 || id >= accounts_ || !Fits(version, balance)) return;
  cells_[id].store(Cell{Pack(version, balance), kEveryNode}, std::memory_order_relaxed);
}

void Acked::Record(int64_t id, int64_t version, int64_t balance, int node) {
  if (id < 0 || id >= accounts_ || !Fits(version, balance)) return;
  const auto at = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start_);
  const Cell want{Pack(version, balance), uint64_t(at.count()) << 8 | uint8_t(std::min(node, 254))};
  std::atomic<Cell>& cell = cells_[id];
  Cell cur = cell.load(std::memory_order_acquire);
  // Acknowledgements of one account may arrive out of order: the highest version stays. One of the
  // same version stays as the first left it; another balance there is for the transfers to find.
  while (cur.versionBalance == kNothing || VersionOf(cur.versionBalance) < version) {
    if (cell.compare_exchange_weak(cur, want, std::memory_order_acq_rel, std::memory_order_acquire)) return;
  }
}

Acked::State Acked::Get(int64_t id) const {
  if (id < 0 || id >= accounts_) return {};
  const Cell c = cells_[id].load(std::memory_order_acquire);
  if (c.versionBalance == kNothing) return {};
  const int node = (c.atNode & 0xff) == kEveryNode ? -1 : int(c.atNode & 0xff);
  return {VersionOf(c.versionBalance), BalanceOf(c.versionBalance), std::chrono::nanoseconds(c.atNode >> 8), node};
}

}  // namespace transfer
