// The named faults: each breaks exactly one guarantee of the server, so that a checker can be
// shown to catch it. One table lists them all (name, description, the hook that applies it);
// --help and the tests iterate it.
//
// Faults is safe for concurrent use: the enabled set is fixed at start, and the seeded random
// decisions are taken under a mutex.
#pragma once

#include <cstdint>
#include <mutex>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"

namespace dbsim {

enum class Fault {
  kLostWrite,
  kTornSnapshot,
  kIgnoreCommitTs,
  kIgnoreSnapshotTs,
  kMinCommitTooLow,
  kStaleReplica,
  kStaleRoutedRead,
  kReplicaSkip,
  kCdcLoss,
  kPartitionLeak,
  kFlashbackTorn,
  kNoSnapshotTooOld,
  kForgetCommits,
};

struct FaultInfo {
  Fault fault;
  std::string_view name;
  std::string_view description;
  std::string_view hook;  // where the server applies it
};

std::span<const FaultInfo> AllFaults();

class Faults {
 public:
  // `names`: comma-separated fault names; `rate`: "1/N"; the seed makes the decisions repeatable.
  static errors::Result<Faults> Make(std::string_view names, std::string_view rate, uint64_t seed);
  Faults() = default;
  Faults(const Faults& other);
  Faults& operator=(const Faults& other);

  bool Enabled(Fault f) const;
  // True when an enabled fault should strike now (one draw per call at the configured rate).
  bool Strike(Fault f);
  // A seeded draw in [0, n) for choosing what a fault touches.
  uint64_t Pick(uint64_t n);
  std::string EnabledNames() const;

 private:
  uint32_t enabled_ = 0;
  uint64_t rate_n_ = 1;
  uint64_t seed_ = 1;
  std::mutex mu_;
  std::mt19937_64 rng_{1};
};

}  // namespace dbsim
