// Where the driver's time comes from: the steady time rounds and periods are measured with, the wall
// time reports are stamped with, and the pauses. The runner, the backoff, every pause, the stall
// watch, the reporter and the settling of XA branches read it through the context (WithClock), so
// that a test can hand them a clock it moves itself (tests/support/manual_clock.h) instead of
// waiting in real time.
//
// Thread safety: every clock may be called from any number of threads at once.
#pragma once

#include <chrono>
#include <memory>

#include "pkg/context/context.h"

namespace transfer {

class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
  virtual std::chrono::system_clock::time_point WallNow() const = 0;
  // Waits until `t`, or less when `ctx` is cancelled first. True when the whole wait passed and
  // `ctx` is still live.
  virtual bool SleepUntil(const context::Context& ctx, TimePoint t) const = 0;

  // Waits `d` as SleepUntil does; zero or negative is no wait.
  bool SleepFor(const context::Context& ctx, std::chrono::nanoseconds d) const;
};

// The system's clocks; one per process.
std::shared_ptr<const Clock> RealClock();

// A child of `ctx` whose pauses and readings of time go to `clock`.
context::Context WithClock(const context::Context& ctx, std::shared_ptr<const Clock> clock);
// The clock `ctx` carries, else the real one; never null.
std::shared_ptr<const Clock> ClockOf(const context::Context& ctx);

}  // namespace transfer
