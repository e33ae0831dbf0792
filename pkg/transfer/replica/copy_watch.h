// The watch over the copies the checks read (the replica, the downstream copy): whether each still
// applies the primary's changes. A copy that stopped applying holds an old state whose totals are
// whole, so every read of it passes; only the copy itself can say that it stopped, and why.
//
// The checks that read a copy hand their rounds' news here (a catch-up wait that timed out, one
// that was reached) and call Look after each round; every few seconds one of them asks the copy
// (copy_status.h). Then:
// - a replication thread stopped with an error, or an applier that stands still behind an XA branch
//   of this run which it holds prepared while the primary has ended it, is a failure of the system
//   under test: Look returns it (an Anomaly), and the run ends;
// - a thread stopped without an error, an applier that stands still without that proof, or a copy
//   that has not been seen caught up for a while, is a warning with its lag, again every minute
//   while it lasts, and an info line once it applies again;
// - every report period prints each copy's lag and position (LagLines).
// A copy that replicates from nothing, or will not say, is noted once and no longer asked.
//
// Thread-safe: any check instance may call any method; one asks the copy at a time, the others go on.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/context/context.h"
#include "pkg/errors/errors.h"
#include "pkg/mysql/executor.h"
#include "pkg/transfer/core/clock.h"
#include "pkg/transfer/replica/copy_status.h"

namespace transfer {

class CopyWatch {
 public:
  // How often the copy is asked, at most.
  static constexpr std::chrono::seconds kAskEvery{5};
  // A copy not seen caught up for this long is warned about: three catch-up waits.
  static constexpr std::chrono::seconds kWarnAfter{15};
  // An applier whose position has not moved for this long, with the primary's log waiting, stands still.
  static constexpr std::chrono::seconds kStillAfter{15};
  static constexpr std::chrono::seconds kWarnEvery{60};

  // `name` is what the lines call the copy: "replica", "downstream copy". Its times are `clock`'s,
  // the run's: LagLine is asked without a context.
  explicit CopyWatch(std::string name, std::shared_ptr<const Clock> clock = RealClock());

  // A wait for the copy to reach the primary's position timed out; or it reached it.
  void NoteBehind();
  void NoteCaughtUp();

  // Asks `copy` when it is due and judges the answer. `primary` and `xaTag` (this process's part of
  // its XA ids) serve the proof that an applier standing still waits for an end it missed.
  errors::Error Look(const context::Context& ctx, mysql::Executor& copy, mysql::Executor& primary,
                     std::string_view xaTag);

  // "Lag replica: 3s, at GTID 0-1-7814"; empty before the first answer and for a copy not watched.
  std::optional<std::string> LagLine() const;

 private:
  using Time = Clock::TimePoint;
  // Records the answer; true when the applier has stood still long enough to look for the proof.
  bool Record(const CopyStatus& s, Time now);
  std::string Lag(Time now) const;
  std::string Why(Time now) const;
  errors::Error Stuck(const context::Context& ctx, mysql::Executor& copy, mysql::Executor& primary,
                      std::string_view xaTag, Time now);
  void Warn(const context::Context& ctx, bool stuck, Time now);

  const std::string name_;
  const std::shared_ptr<const Clock> clock_;
  mutable std::mutex mu_;
  bool asking_ = false;
  bool unwatched_ = false;
  Time nextAsk_{};
  std::optional<CopyStatus> status_;
  Time askedAt_{};
  bool timedOut_ = false;             // a catch-up wait timed out since the last answer
  std::optional<Time> behindSince_;   // not seen caught up since
  std::optional<Time> stoppedSince_;  // the applier stopped since
  std::string position_;
  Time positionSince_{};
  Time nextWarn_{};
  bool warned_ = false;
};

// The copies of one run. What Services holds; the reporter prints their lines.
class CopyWatches {
 public:
  explicit CopyWatches(const std::shared_ptr<const Clock>& clock = RealClock())
      : replica("replica", clock), downstream("downstream copy", clock) {}
  CopyWatch replica;
  CopyWatch downstream;

  std::vector<std::string> LagLines() const;
};

}  // namespace transfer
