#include "tools/dbsim/logline.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace dbsim {

void LogLine(std::string_view text) {
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string line = fmt::format("{}.{:03d} dbsim: {}\n", stamp, ms, text);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace dbsim
