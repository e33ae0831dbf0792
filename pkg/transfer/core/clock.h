// Where the driver's time comes from: the steady time rounds, periods and reads are measured with,
// the wall time reports, timestamps and flashback moments are taken from, and every pause. Code
// with a context reads it there (WithClock); what outlives a round (the copy watches, the timestamp
// source, the record of acknowledgements) is built from the same clock. So a test hands the whole
// driver one clock it moves itself (tests/support/manual_clock.h) instead of waiting in real time.
// Nothing else in pkg/transfer names the system's clocks.
//
// Thread safety: every clock may be called from any number of threads at once.
#pragma once

#include <chrono>
#include <ctime>
#include <memory>

#include "pkg/context/context.h"

namespace transfer {

class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using WallTime = std::chrono::system_clock::time_point;

  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
  virtual WallTime WallNow() const = 0;
  // Waits until `t`, or less when `ctx` is cancelled first. True when the whole wait passed and
  // `ctx` is still live.
  virtual bool SleepUntil(const context::Context& ctx, TimePoint t) const = 0;

  // Waits `d` as SleepUntil does; zero or negative is no wait.
  bool SleepFor(const context::Context& ctx, std::chrono::nanoseconds d) const;

  // `t` in whole seconds since the Unix epoch, for the C calendar functions.
  static std::time_t TimeT(WallTime t);
};

// The system's clocks; one per process.
std::shared_ptr<const Clock> RealClock();

// A child of `ctx` whose pauses and readings of time go to `clock`.
context::Context WithClock(const context::Context& ctx, std::shared_ptr<const Clock> clock);
// The clock `ctx` carries, else the real one; never null.
std::shared_ptr<const Clock> ClockOf(const context::Context& ctx);

}  // namespace transfer
