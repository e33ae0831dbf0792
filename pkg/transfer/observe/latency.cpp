#include "pkg/transfer/observe/latency.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <new>

namespace transfer {

namespace {

constexpr uint64_t kLinear = 64;  // 1 µs buckets below this
constexpr int kSubBits = 5;       // 32 buckets per doubling above it
constexpr uint64_t kSub = uint64_t{1} << kSubBits;
constexpr int kFirstExp = 6;  // log2(kLinear)
constexpr uint64_t kCap = (uint64_t{1} << (kFirstExp + (kLatencyBuckets - kLinear) / kSub)) - 1;

// A single writer needs no read-modify-write: a relaxed load and store keep the cell race-free and
// cost what a plain increment does.
void Bump(std::atomic<uint64_t>& cell, uint64_t by) {
  cell.store(cell.load(std::memory_order_relaxed) + by, std::memory_order_relaxed);
}

}  // namespace

size_t LatencyBucket(uint64_t micros) {
  micros = std::min(micros, kCap);
  if (micros < kLinear) return static_cast<size_t>(micros);
  const int exp = std::bit_width(micros) - 1;
  const int shift = exp - kSubBits;
  return static_cast<size_t>(kLinear + static_cast<uint64_t>(exp - kFirstExp) * kSub + ((micros >> shift) - kSub));
}

uint64_t LowerBoundMicros(size_t bucket) {
  if (bucket < kLinear) return bucket;
  const uint64_t above = bucket - kLinear;
  const int exp = kFirstExp + static_cast<int>(above / kSub);
  return (kSub + above % kSub) << (exp - kSubBits);
}

void LatencyCounts::Add(const LatencyCounts& o) {
  for (size_t i = 0; i < kLatencyBuckets; i++) buckets[i] += o.buckets[i];
  count += o.count;
  sumMicros += o.sumMicros;
}

LatencyCounts LatencyCounts::Since(const LatencyCounts& earlier) const {
  LatencyCounts out;
  // Cells are read one by one while workers go on, so a later copy may trail an earlier one in a
  // cell by a round; never let that wrap.
  auto minus = [](uint64_t a, uint64_t b) { return a > b ? a - b : 0; };
  for (size_t i = 0; i < kLatencyBuckets; i++) {
    out.buckets[i] = minus(buckets[i], earlier.buckets[i]);
    out.count += out.buckets[i];
  }
  out.sumMicros = minus(sumMicros, earlier.sumMicros);
  return out;
}

std::optional<double> LatencyCounts::QuantileMicros(double q) const {
  uint64_t total = 0;
  for (uint64_t n : buckets) total += n;
  if (total == 0) return std::nullopt;
  const auto rank = static_cast<uint64_t>(std::ceil(std::clamp(q, 0.0, 1.0) * static_cast<double>(total)));
  uint64_t seen = 0;
  for (size_t i = 0; i < kLatencyBuckets; i++) {
    seen += buckets[i];
    if (seen >= std::max<uint64_t>(rank, 1)) {
      const double lo = static_cast<double>(LowerBoundMicros(i));
      const double hi = i + 1 < kLatencyBuckets ? static_cast<double>(LowerBoundMicros(i + 1)) : lo;
      return (lo + hi) / 2;
    }
  }
  return static_cast<double>(LowerBoundMicros(kLatencyBuckets - 1));
}

LatencyHistogram::~LatencyHistogram() {
  for (auto& b : blocks_) delete b.load(std::memory_order_relaxed);
}

void LatencyHistogram::Record(std::chrono::nanoseconds d) {
  const uint64_t micros = d.count() > 0 ? static_cast<uint64_t>(d.count()) / 1000 : 0;
  const size_t bucket = LatencyBucket(micros);
  std::atomic<Block*>& slot = blocks_[bucket / kBlockBuckets];
  Block* block = slot.load(std::memory_order_relaxed);  // only this thread stores it
  if (block == nullptr) {
    block = new (std::nothrow) Block{};
    // Out of memory: the round still counts and sums, only its bucket is lost.
    if (block != nullptr) slot.store(block, std::memory_order_release);
  }
  if (block != nullptr) Bump((*block)[bucket % kBlockBuckets], 1);
  Bump(count_, 1);
  Bump(sum_, micros);
  if (micros > periodMax_.load(std::memory_order_relaxed)) periodMax_.store(micros, std::memory_order_relaxed);
  if (micros > max_.load(std::memory_order_relaxed)) max_.store(micros, std::memory_order_relaxed);
}

void LatencyHistogram::AddTo(LatencyCounts& out) const {
  for (size_t b = 0; b < kBlocks; b++) {
    const Block* block = blocks_[b].load(std::memory_order_acquire);
    if (block == nullptr) continue;
    for (size_t i = 0; i < kBlockBuckets; i++) {
      out.buckets[b * kBlockBuckets + i] += (*block)[i].load(std::memory_order_relaxed);
    }
  }
  out.count += count_.load(std::memory_order_relaxed);
  out.sumMicros += sum_.load(std::memory_order_relaxed);
}

uint64_t LatencyHistogram::TakePeriodMaxMicros() { return periodMax_.exchange(0, std::memory_order_relaxed); }

}  // namespace transfer
