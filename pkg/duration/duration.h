// Durations as users write them, in configuration files and DSN parameters alike: "1m30s", "1.5h",
// "-5s", "300ms", "0".
//
// Pure functions; safe to call from any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"

namespace duration {

// An optional sign, then one or more parts, each a decimal number with an optional fraction
// directly followed by a unit (ns, us, µs, μs, ms, s, m, h); the parts add up. "0" alone (also
// signed) is zero. Errors: `time: invalid duration "<s>"` for empty text, malformed numbers and
// values outside the signed 64-bit nanosecond range; `time: missing unit in duration "<s>"`;
// `time: unknown unit "<u>" in duration "<s>"`. Fractions finer than a nanosecond are truncated.
errors::Result<std::chrono::nanoseconds> Parse(std::string_view s);

// The text Parse reads back to `d`, in the same style: "5m0s", "1h0m0s", "1m30s", "1.5s", "300ms",
// "2us", "0s"; at least a second as hours, minutes and seconds, shorter in the largest unit that
// leaves a whole part, fractions without trailing zeros.
std::string Format(std::chrono::nanoseconds d);

// `start + d`, or nothing when that moment lies beyond what the clock can hold: the sum would wrap
// to a moment long past (the largest duration, "2562047h47m16.854775807s", ended a run at once),
// while a span that long has no end any process lives to see. `d` is not negative.
template <class TimePoint>
std::optional<TimePoint> EndAfter(TimePoint start, std::chrono::nanoseconds d) {
  using Dur = typename TimePoint::duration;
  if (std::chrono::duration_cast<Dur>(d) > TimePoint::max() - start) return std::nullopt;
  return start + std::chrono::duration_cast<Dur>(d);
}

}  // namespace duration
