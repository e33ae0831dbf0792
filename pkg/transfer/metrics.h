// Round, refusal and failure counters per plugin name. Register runs before the workers start and is the only writer of
// the map; afterwards Record (many workers) and CopyAndReset (the reporter) touch only the atomic
// counters, so neither takes a lock.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "pkg/context/context.h"
#include "pkg/transfer/failure.h"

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

  // The count of a probe's expected refusals (a snapshot below the purge horizon, a flashback
  // moment out of the server's reach): outcomes of a healthy server, counted instead of logged.
  Counter* FindRefusals(std::string_view key);
  // As CopyAndReset, for the refusal counters; names with none are left out.
  std::map<std::string, uint64_t> CopyAndResetRefusals();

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
  std::unordered_map<std::string, std::unique_ptr<Counter>, Hash, std::equal_to<>> refusals_;
  struct Failures {
    std::array<Counter, kFailureClasses> period{};
    std::array<Counter, kFailureClasses> total{};
  };
  std::unordered_map<std::string, std::unique_ptr<Failures>, Hash, std::equal_to<>> failures_;

  // The period's counts (exchanged with 0) or the run's.
  std::map<std::string, FailureCounts> GatherFailures(bool periodAndReset) const;
};

// A child of `ctx` whose CountRefusal adds to `counter` (nullptr: counts nowhere).
context::Context WithRefusalCounter(const context::Context& ctx, Metrics::Counter* counter);
// Counts one expected refusal for the worker whose context this is.
void CountRefusal(const context::Context& ctx);

}  // namespace transfer
