// The quiescent check: every `interval` it holds the transfers back at the runner's gate, waits
// until none is in flight, reads every account and lets the transfers go again. A read with no
// transfer in flight needs no snapshot across the servers it reads: on a sharded front, which gives
// none, it still proves the transfers atomic and acknowledged commits kept, where a read beside
// the transfers would see them half done. It judges
//   - the rows and the total, as every check does;
//   - the versions: every transfer adds one to each of its two accounts, so their sum moves from
//     start-up's in even steps, and a transfer half applied leaves an odd one;
//   - the record of acknowledged commits: each account at least at the version an acknowledged
//     commit left (at it, with its balance), and the count of transfers the versions hold no lower
//     than the acknowledged ones (on a single server, or a cluster declared causal).
// The wait for the transfers in flight is bounded (kQuietLimit): one stuck in flight (a lock wait,
// a backend that does not answer) is reported as a failed round, and the transfers go on.
//
// One instance, used by its worker alone; the gate and the services are thread-safe.
#pragma once

#include <chrono>
#include <string>

#include "pkg/context/context.h"
#include "pkg/errors/errors.h"
#include "pkg/transfer/core/clock.h"
#include "pkg/transfer/core/services.h"
#include "pkg/transfer/txn/read.h"

namespace transfer {

// How long a round waits for the transfers in flight to end before it gives up its read.
inline constexpr std::chrono::seconds kQuietLimit{30};

class QuiescedCheck {
 public:
  // `s` outlives the check; its transferHold must be set.
  explicit QuiescedCheck(const Services& s, std::chrono::nanoseconds quietLimit = kQuietLimit)
      : s_(&s), quietLimit_(quietLimit) {}

  // Pauses the interval, then holds, waits, reads and judges. The hold ends on every way out, and
  // how long it lasted is counted (metrics.h CountHold).
  errors::Error operator()(const context::Context& ctx, const std::string& id) const;

 private:
  const Services* s_;
  std::chrono::nanoseconds quietLimit_;
};

// The judgement of a read taken with no transfer in flight (above), judged at `now`.
errors::Error JudgeQuiescent(const Accounts& accounts, const Services& p, Clock::TimePoint now);

}  // namespace transfer
