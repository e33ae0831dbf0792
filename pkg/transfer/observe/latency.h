// Round latencies in log-linear buckets: 1 µs wide up to 64 µs, then 32 buckets per doubling, so
// a percentile read from the buckets is within about 3 % of the true value, up to about 19 hours.
//
// LatencyHistogram has one writer, the worker that owns it; readers on other threads add it into a
// LatencyCounts at any time. Every cell is a relaxed atomic: a reader may see a round in the count
// a moment before it sees it in the sum, never a torn value, and the writer never waits.
//
// There is one histogram per worker, and a worker's rounds fall within a few doublings, so the
// buckets come in blocks allocated on the first round that needs one: at 1024 workers this keeps
// about 6 MiB of zeroes out of memory (bench/README.md).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

namespace transfer {

inline constexpr size_t kLatencyBuckets = 1024;

// Bucket i holds values in [LowerBoundMicros(i), LowerBoundMicros(i + 1)).
size_t LatencyBucket(uint64_t micros);
uint64_t LowerBoundMicros(size_t bucket);

// A plain, mergeable copy of one or more histograms.
struct LatencyCounts {
  std::array<uint64_t, kLatencyBuckets> buckets{};
  uint64_t count = 0;
  uint64_t sumMicros = 0;

  void Add(const LatencyCounts& o);
  // What was recorded since `earlier`, a copy of the same histograms taken before.
  LatencyCounts Since(const LatencyCounts& earlier) const;
  // The value below which a fraction q (0..1] of the rounds fall, in µs: the middle of its bucket.
  // Empty when nothing was recorded.
  std::optional<double> QuantileMicros(double q) const;
};

class LatencyHistogram {
 public:
  LatencyHistogram() = default;
  ~LatencyHistogram();
  LatencyHistogram(const LatencyHistogram&) = delete;
  LatencyHistogram& operator=(const LatencyHistogram&) = delete;

  void Record(std::chrono::nanoseconds d);
  void AddTo(LatencyCounts& out) const;
  // The rounds recorded so far, without reading the buckets.
  uint64_t Count() const { return count_.load(std::memory_order_relaxed); }
  // The longest round since the previous call (0 when none), and the longest of the whole run.
  uint64_t TakePeriodMaxMicros();
  uint64_t MaxMicros() const { return max_.load(std::memory_order_relaxed); }

 private:
  // 64 buckets (512 bytes): block 0 is the 1 µs range, every later one two doublings.
  static constexpr size_t kBlockBuckets = 64;
  static constexpr size_t kBlocks = kLatencyBuckets / kBlockBuckets;
  static_assert(kLatencyBuckets % kBlockBuckets == 0);
  using Block = std::array<std::atomic<uint64_t>, kBlockBuckets>;

  // Published with release once zeroed, so a reader that sees the block sees zeroes or counts.
  std::array<std::atomic<Block*>, kBlocks> blocks_{};
  std::atomic<uint64_t> count_{0};
  std::atomic<uint64_t> sum_{0};
  std::atomic<uint64_t> periodMax_{0};
  std::atomic<uint64_t> max_{0};
};

}  // namespace transfer
