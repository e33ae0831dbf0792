#include "pkg/transfer/reporter.h"

#include <fmt/format.h>

namespace transfer {

std::vector<std::string> RateLines(const std::map<std::string, uint64_t>& counts,
                                   std::chrono::nanoseconds span) {
  double seconds = static_cast<double>(span.count()) / 1e9;
  std::vector<std::string> lines;
  lines.reserve(counts.size());
  // std::map iterates in byte order of the names.
  for (const auto& [name, count] : counts) {
    double rate = seconds > 0 ? static_cast<double>(count) / seconds : 0.0;
    lines.push_back(fmt::format("TPS {}: {:.2f}", name, rate));
  }
  return lines;
}

std::vector<std::string> RefusalLines(const std::map<std::string, uint64_t>& counts) {
  std::vector<std::string> lines;
  for (const auto& [name, count] : counts) {
    if (count == 0) continue;
    lines.push_back(fmt::format("Refused {}: {} (expected: moments beyond the server's history)", name, count));
  }
  return lines;
}

namespace {

// ", aborted 3, unavailable 12" for the classes with a count; empty when none has one.
std::string ClassCounts(const Metrics::FailureCounts& n) {
  std::string out;
  for (size_t i = 0; i < kFailureClasses; i++) {
    if (n[i] > 0) fmt::format_to(std::back_inserter(out), ", {} {}", ClassName(static_cast<FailureClass>(i)), n[i]);
  }
  return out;
}

}  // namespace

std::vector<std::string> FailureLines(const std::map<std::string, Metrics::FailureCounts>& counts,
                                      std::string_view title) {
  std::vector<std::string> lines;
  for (const auto& [name, n] : counts) {
    const std::string classes = ClassCounts(n);
    if (!classes.empty()) lines.push_back(fmt::format("{} {}: {}", title, name, classes.substr(2)));
  }
  return lines;
}

std::vector<std::string> NodeLines(const std::map<std::string, Metrics::RoundCounts>& nodes) {
  std::vector<std::string> lines;
  for (const auto& [name, n] : nodes) {
    lines.push_back(fmt::format("Node {} in total: rounds {}{}", name, n.rounds, ClassCounts(n.failures)));
  }
  return lines;
}

void Report(const context::Context& ctx, Metrics& metrics, const logging::Logger& logger,
            std::chrono::nanoseconds period) {
  using Clock = std::chrono::steady_clock;
  Clock::time_point last = Clock::now();
  Clock::time_point next = last + period;
  for (;;) {
    if (!context::SleepUntil(ctx, next)) return;
    Clock::time_point now = Clock::now();
    // A report that falls behind drops the missed ticks; its span and its counts both cover the
    // whole time since the previous report, so the rate stays right.
    while (next <= now) next += period;
    std::chrono::nanoseconds dur = now - last;
    last = now;
    for (const std::string& line : RateLines(metrics.CopyAndReset(), dur)) logger.Info(line);
    for (const std::string& line : RefusalLines(metrics.CopyAndResetRefusals())) logger.Info(line);
    for (const std::string& line : FailureLines(metrics.CopyAndResetFailures(), "Failures")) logger.Info(line);
  }
}

}  // namespace transfer
