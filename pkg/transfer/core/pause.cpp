#include "pkg/transfer/core/pause.h"

#include <algorithm>

#include "pkg/transfer/core/clock.h"

namespace transfer {

bool Pause(const context::Context& ctx, std::chrono::nanoseconds d) {
  return ClockOf(ctx)->SleepFor(ctx, d);
}

std::chrono::nanoseconds SecondsToSleep(int64_t seconds) {
  constexpr int64_t kMaxSeconds = std::chrono::nanoseconds::max().count() / 1'000'000'000;
  return std::chrono::seconds(std::min(seconds, kMaxSeconds));
}

}  // namespace transfer
