#include "pkg/transfer/core/clock.h"

namespace transfer {

namespace {

class SystemClock final : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }
  WallTime WallNow() const override { return std::chrono::system_clock::now(); }
  bool SleepUntil(const context::Context& ctx, TimePoint t) const override { return context::SleepUntil(ctx, t); }
};

const char kClockKey = 0;

}  // namespace

bool Clock::SleepFor(const context::Context& ctx, std::chrono::nanoseconds d) const {
  if (d <= std::chrono::nanoseconds::zero()) return !ctx.Done();
  return SleepUntil(ctx, Now() + std::chrono::ceil<TimePoint::duration>(d));
}

std::time_t Clock::TimeT(WallTime t) { return std::chrono::system_clock::to_time_t(t); }

std::shared_ptr<const Clock> RealClock() {
  static const std::shared_ptr<const Clock> clock = std::make_shared<SystemClock>();
  return clock;
}

context::Context WithClock(const context::Context& ctx, std::shared_ptr<const Clock> clock) {
  if (clock == nullptr) return ctx;
  return context::WithValue(ctx, &kClockKey, std::move(clock));
}

std::shared_ptr<const Clock> ClockOf(const context::Context& ctx) {
  if (std::shared_ptr<const void> c = ctx.Value(&kClockKey)) return std::static_pointer_cast<const Clock>(c);
  return RealClock();
}

}  // namespace transfer
