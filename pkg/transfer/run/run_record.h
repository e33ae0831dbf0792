// The run as the report file tells it: one entry per report period with each plugin's rate,
// latency percentiles, failures and refusals. The reporter adds; the report writer reads.
// Thread-safe: Add and Series may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pkg/transfer/observe/latency.h"
#include "pkg/transfer/observe/metrics.h"

namespace transfer {

// Percentiles and the longest round, in milliseconds.
struct LatencyStats {
  double p50 = 0, p95 = 0, p99 = 0, max = 0;
};

// From a distribution and the longest round of it, in µs; empty when nothing was recorded.
std::optional<LatencyStats> StatsOf(const LatencyCounts& counts, uint64_t maxMicros);

// One plugin's figures over some span: a report period, or the whole run.
struct PluginFigures {
  uint64_t rounds = 0;  // that succeeded
  double rate = 0;      // rounds per second
  std::optional<LatencyStats> latency;
  FailureCounts failures{};
  uint64_t refused = 0;
  uint64_t checked = 0;  // reads it judged (a check's)
  // The times it held the transfers back, for how long in all and at most (check_quiesced).
  uint64_t holds = 0;
  std::chrono::nanoseconds held{0}, longestHold{0};
};

// The figures of what a plugin counted over `span`, with the latency of those rounds.
PluginFigures FiguresOf(const PluginTotals& t, std::optional<LatencyStats> latency, std::chrono::nanoseconds span);

struct Period {
  double start = 0, end = 0;  // seconds since the run began
  std::map<std::string, PluginFigures> plugins;
};

class RunRecord {
 public:
  void Add(Period p);
  std::vector<Period> Series() const;

 private:
  mutable std::mutex mu_;
  std::vector<Period> series_;
};

}  // namespace transfer
