// What the run has counted so far, copied out of the live counters at one moment: the form in which
// the metrics endpoint and the report file see it. Plain values, no behaviour.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "pkg/transfer/failure/failure.h"

namespace transfer {

// A latency distribution in cumulative buckets: counts[i] rounds took at most bounds[i] seconds.
// Bounds rise strictly; the last count equals `count`.
struct LatencyBuckets {
  std::vector<double> bounds;
  std::vector<uint64_t> counts;
  uint64_t count = 0;
  double sumSeconds = 0;
};

struct PluginSnapshot {
  std::string name;
  bool movesMoney = false;
  uint64_t rounds = 0;   // succeeded, since the start of the run
  uint64_t refused = 0;  // expected refusals of a probe
  std::array<uint64_t, kFailureClasses> failures{};  // indexed by FailureClass
  LatencyBuckets latency;                            // of the rounds that succeeded
};

struct MetricsSnapshot {
  std::vector<PluginSnapshot> plugins;  // in byte order of the names
  uint64_t ssotEntries = 0;             // history entries the source of truth holds; 0 without one
};

}  // namespace transfer
