#include "tools/dbsim/clock.h"

#include <chrono>
#include <fmt/format.h>
#include <ctime>
#include <algorithm>
#include <cstdint>

namespace dbsim {

int64_t PhysicalNow() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return FromMillis(ms);
}

std::optional<int64_t> FlashbackMoment(std::string_view text) {
  // Exactly "YYYY-MM-DD HH:MM:SS": anything else is refused rather than guessed at.
  if (text.size() != 19) return std::nullopt;
  static constexpr std::string_view kShape = "dddd-dd-dd dd:dd:dd";
  for (size_t i = 0; i < kShape.size(); ++i) {
    if (kShape[i] == 'd') {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
    } else if (text[i] != kShape[i]) {
      return std::nullopt;
    }
  }
  auto num = [&](size_t at, size_t n) {
    int v = 0;
    for (size_t i = 0; i < n; ++i) v = v * 10 + (text[at + i] - '0');
    return v;
  };
  std::tm tm{};
  tm.tm_year = num(0, 4) - 1900;
  tm.tm_mon = num(5, 2) - 1;
  tm.tm_mday = num(8, 2);
  tm.tm_hour = num(11, 2);
  tm.tm_min = num(14, 2);
  tm.tm_sec = num(17, 2);
  tm.tm_isdst = -1;
  if (tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 ||
      tm.tm_min > 59 || tm.tm_sec > 60 || tm.tm_year < 70 || tm.tm_year > 1000) {
    return std::nullopt;
  }
  const std::time_t secs = std::mktime(&tm);
  if (secs < 0) return std::nullopt;
  // The end of that second: its last millisecond with the largest logical part.
  return FromMillis(static_cast<int64_t>(secs) * 1000 + 999) | ((int64_t{1} << kLogicalBits) - 1);
}

std::string LocalTimeText(int64_t epoch_seconds) {
  std::time_t t = static_cast<std::time_t>(epoch_seconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

void HybridClock::Observe(int64_t ts) {
  int64_t cur = last_.load();
  while (ts > cur && !last_.compare_exchange_weak(cur, ts)) {
  }
}

int64_t HybridClock::Now() {
  Observe(PhysicalNow());
  return last_.load();
}

int64_t HybridClock::Next() {
  const int64_t phys = PhysicalNow();
  int64_t cur = last_.load();
  for (;;) {
    // Saturates instead of overflowing on an absurd observed timestamp.
    const int64_t next = cur == INT64_MAX ? cur : std::max(cur + 1, phys);
    if (last_.compare_exchange_weak(cur, next)) return next;
  }
}

}  // namespace dbsim
