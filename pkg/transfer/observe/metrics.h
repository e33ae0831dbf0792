// What the run counts, one record per plugin name (PluginStats): rounds that succeeded with their
// latencies, failed rounds by class, a probe's expected refusals and the reads a check judged.
// Each worker of a plugin counts into a shard of its own, once per round; whoever reads (the
// reporter, the summary, the metrics endpoint, the runner's per-node totals) adds the shards up.
// A period's figures are the difference of two such sums, so nothing is counted twice or reset.
//
// Register and AddShard run before the workers start and are the only writers of the maps; after
// that every cell is a relaxed atomic with one writer, and no reader takes a lock.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pkg/context/context.h"
#include "pkg/transfer/failure/failure.h"
#include "pkg/transfer/observe/latency.h"
#include "pkg/transfer/observe/metrics_snapshot.h"

namespace transfer {

// Failed rounds by class (failure.h), indexed by FailureClass.
using FailureCounts = std::array<uint64_t, kFailureClasses>;

// Completed rounds and failed ones by class, of some group of instances.
struct RoundCounts {
  uint64_t rounds = 0;
  FailureCounts failures{};
};

// What some workers counted, added up at one moment. Plain values.
struct PluginTotals {
  LatencyCounts latency;  // of the rounds that succeeded: its count is theirs
  FailureCounts failures{};
  uint64_t refused = 0;  // expected refusals of a probe
  uint64_t checked = 0;  // reads of the accounts that were judged
  // The times a check held the transfers back (check_quiesced), for how long in all and at most
  // once. The longest is of everything counted, never of a span: Since keeps it.
  uint64_t holds = 0;
  std::chrono::nanoseconds held{0}, longestHold{0};

  uint64_t Rounds() const { return latency.count; }
  void Add(const PluginTotals& o);
  // What was counted since `earlier`, a sum of the same shards taken before.
  PluginTotals Since(const PluginTotals& earlier) const;
};

// One worker's cells. Its worker is the only writer; anyone reads at any time.
class StatsShard {
 public:
  // A round that succeeded: one entry in the histogram, which is also the count of rounds.
  void CountRound(std::chrono::nanoseconds took) { latency_.Record(took); }
  void CountFailure(FailureClass c) { Bump(failures_[static_cast<size_t>(c)]); }
  // A probe's expected refusal (a snapshot below the purge horizon, a flashback moment out of the
  // server's reach): an outcome of a healthy server, counted instead of logged.
  void CountRefusal() { Bump(refused_); }
  // A read of the accounts a check judged (found consistent or not): what "checked" means in the
  // summary. A round that was refused, could not read or only paused judged nothing.
  void CountChecked() { Bump(checked_); }
  // The transfers were held back for `d` (a check that reads with none in flight).
  void CountHold(std::chrono::nanoseconds d);

  uint64_t Rounds() const;
  void AddTo(PluginTotals& out) const;
  LatencyHistogram& Latency() { return latency_; }
  const LatencyHistogram& Latency() const { return latency_; }

 private:
  using Counter = std::atomic<uint64_t>;
  static void Bump(Counter& c) { c.fetch_add(1, std::memory_order_relaxed); }

  LatencyHistogram latency_;
  std::array<Counter, kFailureClasses> failures_{};
  Counter refused_{0};
  Counter checked_{0};
  Counter holds_{0};
  Counter heldNanos_{0};
  Counter longestHoldNanos_{0};
};

// One plugin's record: a shard per worker of it.
class PluginStats {
 public:
  // A shard of its own for one more worker; stable for the life of the record.
  StatsShard* AddShard();
  PluginTotals Totals() const;
  // The longest round since the previous call, and of the whole run, in µs.
  uint64_t TakePeriodMaxMicros();
  uint64_t MaxMicros() const;

 private:
  std::vector<std::unique_ptr<StatsShard>> shards_;
};

class Metrics {
 public:
  // The record of `name`, made at the first call; a name registered again keeps its record.
  PluginStats& Register(const std::string& name);
  // The record of a registered name, or nullptr.
  PluginStats* Find(std::string_view name);

  // Every registered name's totals so far, by name.
  std::map<std::string, PluginTotals> Totals() const;
  // Every name's longest round since the previous call, and of the whole run, in µs.
  std::map<std::string, uint64_t> TakePeriodMaxMicros();
  std::map<std::string, uint64_t> MaxMicros() const;

  // Everything counted so far, for the metrics endpoint; `movesMoney` tells which names move money.
  MetricsSnapshot Snapshot(const std::function<bool(std::string_view)>& movesMoney) const;

 private:
  struct Hash : std::hash<std::string_view> {
    using is_transparent = void;
  };
  std::unordered_map<std::string, std::unique_ptr<PluginStats>, Hash, std::equal_to<>> plugins_;
};

// Each name's failures, of totals or of a period; names without a failure are left out.
std::map<std::string, FailureCounts> FailuresOf(const std::map<std::string, PluginTotals>& totals);

// A child of `ctx` whose CountRefusal and CountCheckedRead add to `shard` (nullptr: count nowhere).
context::Context WithStats(const context::Context& ctx, StatsShard* shard);
// Counts one expected refusal, or one judged read, for the worker whose context this is.
void CountRefusal(const context::Context& ctx);
void CountCheckedRead(const context::Context& ctx);
// Counts the transfers held back for `d` by the worker whose context this is.
void CountHold(const context::Context& ctx, std::chrono::nanoseconds d);

}  // namespace transfer
