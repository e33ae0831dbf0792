#include "pkg/log/clock.h"

#include <ctime>

#include <fmt/format.h>

namespace logging::detail {
namespace {

struct Broken {
  std::tm tm{};
  int millis = 0;
};

Broken Local(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  // floor, not truncation, so that instants before the epoch keep a non-negative millisecond part.
  auto secs = floor<seconds>(when);
  Broken b;
  b.millis = static_cast<int>(duration_cast<milliseconds>(when - secs).count());
  std::time_t t = system_clock::to_time_t(secs);
  if (localtime_r(&t, &b.tm) == nullptr) b.tm = std::tm{};
  return b;
}

}  // namespace

void AppendIsoTime(std::string& out, std::chrono::system_clock::time_point when) {
  Broken b = Local(when);
  long off = b.tm.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}{}{:02}{:02}",
                 b.tm.tm_year + 1900, b.tm.tm_mon + 1, b.tm.tm_mday, b.tm.tm_hour, b.tm.tm_min,
                 b.tm.tm_sec, b.millis, sign, off / 3600, off % 3600 / 60);
}

}  // namespace logging::detail
