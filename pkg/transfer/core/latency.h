// Round latencies in log-linear buckets: 1 µs wide up to 64 µs, then 32 buckets per doubling, so
// a percentile read from the buckets is within about 3 % of the true value, up to about 19 hours.
//
// LatencyHistogram has one writer, the worker that owns it; readers on other threads add it into a
// LatencyCounts at any time. Every cell is a relaxed atomic: a reader may see a round in the count
// a moment before it sees it in the sum, never a torn value, and the writer never waits.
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
  void Record(std::chrono::nanoseconds d);
  void AddTo(LatencyCounts& out) const;
  // The longest round since the previous call (0 when none), and the longest of the whole run.
  uint64_t TakePeriodMaxMicros();
  uint64_t MaxMicros() const { return max_.load(std::memory_order_relaxed); }

 private:
  std::array<std::atomic<uint64_t>, kLatencyBuckets> buckets_{};
  std::atomic<uint64_t> count_{0};
  std::atomic<uint64_t> sum_{0};
  std::atomic<uint64_t> periodMax_{0};
  std::atomic<uint64_t> max_{0};
};

}  // namespace transfer
