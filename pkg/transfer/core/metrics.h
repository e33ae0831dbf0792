// Round, refusal and failure counters and round latencies per plugin name. Register and
// AddLatencyShard run before the workers start and are the only writers of the maps; afterwards
// the workers and the readers (the reporter, the metrics endpoint, the summary) touch only atomic
// cells, so none of them takes a lock.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pkg/context/context.h"
#include "pkg/transfer/core/failure.h"
#include "pkg/transfer/core/latency.h"
#include "pkg/transfer/core/metrics_snapshot.h"

namespace transfer {

class Metrics {
 public:
  using Counter = std::atomic<uint64_t>;

  // New counters at 0 for `key`; a second registration replaces them (before Run only).
  void Register(const std::string& key);
  // Adds 1 to the counter of a registered key; an unregistered key is ignored.
  void Record(std::string_view key);
  // The counter of a registered key, or nullptr; stable until the key is registered again.
  Counter* Find(std::string_view key);
  // Exchanges every round counter with 0 and returns what they held, by name.
  std::map<std::string, uint64_t> CopyAndReset();

  // A probe's expected refusals (a snapshot below the purge horizon, a flashback moment out of
  // the server's reach): outcomes of a healthy server, counted instead of logged.
  struct Refusals {
    Counter period{0};
    Counter total{0};
  };
  Refusals* FindRefusals(std::string_view key);
  // As CopyAndReset, for the refusal counters; names with none are left out.
  std::map<std::string, uint64_t> CopyAndResetRefusals();
  // The whole run's refusals; names with none are left out.
  std::map<std::string, uint64_t> RefusalTotals() const;

  // Reads of the accounts a check judged (found consistent or not): what "checked" means in the
  // summary. A round that was refused, could not read or only paused judged nothing.
  Counter* FindChecked(std::string_view key);
  // The whole run's judged reads by name; names with none are left out.
  std::map<std::string, uint64_t> CheckedTotals() const;

  // A histogram of its own for one worker of a registered key (nullptr for another key); stable
  // for the life of the Metrics. The key's latency is the sum of its shards.
  LatencyHistogram* AddLatencyShard(std::string_view key);
  // Every key's latency so far, by name.
  std::map<std::string, LatencyCounts> Latencies() const;
  // Every key's longest round since the previous call, in µs.
  std::map<std::string, uint64_t> TakePeriodMaxMicros();
  // Every key's longest round of the run, in µs.
  std::map<std::string, uint64_t> MaxMicros() const;

  // Everything counted so far, for the metrics endpoint; `movesMoney` tells which names move money.
  MetricsSnapshot Snapshot(const std::function<bool(std::string_view)>& movesMoney) const;

  // Failed rounds by class (failure.h), indexed by FailureClass.
  using FailureCounts = std::array<uint64_t, kFailureClasses>;
  // Counts one failed round of a registered key, for the period and for the whole run.
  void CountFailure(std::string_view key, FailureClass c);
  // The period's counts, exchanged with 0; names without a failure are left out.
  std::map<std::string, FailureCounts> CopyAndResetFailures();
  // The whole run's counts; names without a failure are left out.
  std::map<std::string, FailureCounts> FailureTotals() const;

  // Completed rounds and failed ones by class, of some group of instances.
  struct RoundCounts {
    uint64_t rounds = 0;
    FailureCounts failures{};
  };

 private:
  struct Hash : std::hash<std::string_view> {
    using is_transparent = void;
  };
  std::unordered_map<std::string, std::unique_ptr<Counter>, Hash, std::equal_to<>> data_;
  std::unordered_map<std::string, std::unique_ptr<Refusals>, Hash, std::equal_to<>> refusals_;
  std::unordered_map<std::string, std::unique_ptr<Counter>, Hash, std::equal_to<>> checked_;
  std::unordered_map<std::string, std::vector<std::unique_ptr<LatencyHistogram>>, Hash, std::equal_to<>> latency_;
  struct Failures {
    std::array<Counter, kFailureClasses> period{};
    std::array<Counter, kFailureClasses> total{};
  };
  std::unordered_map<std::string, std::unique_ptr<Failures>, Hash, std::equal_to<>> failures_;

  // The period's counts (exchanged with 0) or the run's.
  std::map<std::string, FailureCounts> GatherFailures(bool periodAndReset) const;
};

// A child of `ctx` whose CountRefusal adds to `counter` (nullptr: counts nowhere).
context::Context WithRefusalCounter(const context::Context& ctx, Metrics::Refusals* counter);
// Counts one expected refusal for the worker whose context this is.
void CountRefusal(const context::Context& ctx);

// A child of `ctx` whose CountCheckedRead adds to `counter` (nullptr: counts nowhere).
context::Context WithCheckedCounter(const context::Context& ctx, Metrics::Counter* counter);
// Counts one judged read for the worker whose context this is.
void CountCheckedRead(const context::Context& ctx);

}  // namespace transfer
