#include "pkg/transfer/run/reporter.h"

#include <algorithm>

#include <fmt/format.h>

#include "pkg/transfer/core/clock.h"

namespace transfer {

std::vector<std::string> RateLines(const std::map<std::string, uint64_t>& counts, std::chrono::nanoseconds span,
                                   const std::set<std::string, std::less<>>& inFlight) {
  double seconds = static_cast<double>(span.count()) / 1e9;
  std::vector<std::string> lines;
  lines.reserve(counts.size());
  // std::map iterates in byte order of the names.
  for (const auto& [name, count] : counts) {
    double rate = seconds > 0 ? static_cast<double>(count) / seconds : 0.0;
    lines.push_back(fmt::format("TPS {}: {:.2f}{}", name, rate, inFlight.contains(name) ? " (in flight)" : ""));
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
std::string ClassCounts(const FailureCounts& n) {
  std::string out;
  for (size_t i = 0; i < kFailureClasses; i++) {
    if (n[i] > 0) fmt::format_to(std::back_inserter(out), ", {} {}", ClassName(static_cast<FailureClass>(i)), n[i]);
  }
  return out;
}

}  // namespace

std::vector<std::string> FailureLines(const std::map<std::string, FailureCounts>& counts,
                                      std::string_view title) {
  std::vector<std::string> lines;
  for (const auto& [name, n] : counts) {
    const std::string classes = ClassCounts(n);
    if (!classes.empty()) lines.push_back(fmt::format("{} {}: {}", title, name, classes.substr(2)));
  }
  return lines;
}

std::vector<std::string> NodeLines(const std::map<std::string, RoundCounts>& nodes) {
  std::vector<std::string> lines;
  for (const auto& [name, n] : nodes) {
    lines.push_back(fmt::format("Node {} in total: rounds {}{}", name, n.rounds, ClassCounts(n.failures)));
  }
  return lines;
}

std::string FormatMillis(double ms) {
  if (ms < 10) return fmt::format("{:.2f}ms", ms);
  if (ms < 1000) return fmt::format("{:.1f}ms", ms);
  return fmt::format("{:.2f}s", ms / 1000);
}

std::set<std::string, std::less<>> InFlight(const std::map<std::string, uint64_t>& counts,
                                            const std::map<std::string, FailureCounts>& failures) {
  std::set<std::string, std::less<>> out;
  for (const auto& [name, n] : counts) {
    if (n > 0) continue;
    const auto f = failures.find(name);
    if (f == failures.end() || std::all_of(f->second.begin(), f->second.end(), [](uint64_t c) { return c == 0; })) {
      out.insert(name);
    }
  }
  return out;
}

std::vector<std::string> LatencyLines(const std::map<std::string, std::optional<LatencyStats>>& stats,
                                      const std::set<std::string, std::less<>>& inFlight) {
  std::vector<std::string> lines;
  for (const auto& [name, s] : stats) {
    if (!s && inFlight.contains(name)) {
      lines.push_back(fmt::format("Latency {}: in flight (no round ended in this period)", name));
      continue;
    }
    if (!s) {
      lines.push_back(fmt::format("Latency {}: no round succeeded", name));
      continue;
    }
    lines.push_back(fmt::format("Latency {}: p50 {}, p95 {}, p99 {}, max {}", name, FormatMillis(s->p50),
                                FormatMillis(s->p95), FormatMillis(s->p99), FormatMillis(s->max)));
  }
  return lines;
}

void Report(const context::Context& ctx, Metrics& metrics, const logging::Logger& logger,
            std::chrono::nanoseconds period, const ReportSinks& sinks) {
  const std::shared_ptr<const Clock> clock = ClockOf(ctx);
  Clock::TimePoint last = clock->Now();
  const Clock::TimePoint start = sinks.start.value_or(last);
  auto seconds = [start](Clock::TimePoint t) { return std::chrono::duration<double>(t - start).count(); };
  Clock::TimePoint next = last + period;
  // Rounds that ended before the reporter began fall in no period.
  std::map<std::string, PluginTotals> before = metrics.Totals();
  metrics.TakePeriodMaxMicros();
  for (;;) {
    if (!clock->SleepUntil(ctx, next)) return;
    Clock::TimePoint now = clock->Now();
    // A report that falls behind drops the missed ticks; its span and its counts both cover the
    // whole time since the previous report, so the rate stays right.
    while (next <= now) next += period;
    std::chrono::nanoseconds dur = now - last;
    Period p{seconds(last), seconds(now), {}};
    last = now;
    std::map<std::string, PluginTotals> latest = metrics.Totals();
    const std::map<std::string, uint64_t> maxima = metrics.TakePeriodMaxMicros();
    std::map<std::string, PluginTotals> inPeriod;
    for (const auto& [name, t] : latest) inPeriod[name] = t.Since(before[name]);
    before = std::move(latest);
    std::map<std::string, uint64_t> counts, refusals;
    std::map<std::string, std::optional<LatencyStats>> stats;
    for (const auto& [name, t] : inPeriod) {
      counts[name] = t.Rounds();
      if (t.refused > 0) refusals[name] = t.refused;
      const auto m = maxima.find(name);
      stats[name] = StatsOf(t.latency, m == maxima.end() ? 0 : m->second);
    }
    const std::map<std::string, FailureCounts> failures = FailuresOf(inPeriod);
    const std::set<std::string, std::less<>> inFlight = InFlight(counts, failures);
    for (const std::string& line : RateLines(counts, dur, inFlight)) logger.Info(line);
    for (const std::string& line : LatencyLines(stats, inFlight)) logger.Info(line);
    for (const std::string& line : RefusalLines(refusals)) logger.Info(line);
    for (const std::string& line : FailureLines(failures, "Failures")) logger.Info(line);
    if (sinks.copies != nullptr) {
      for (const std::string& line : sinks.copies->LagLines()) logger.Info(line);
    }
    if (sinks.record == nullptr) continue;
    for (const auto& [name, t] : inPeriod) p.plugins[name] = FiguresOf(t, stats[name], dur);
    sinks.record->Add(std::move(p));
    if (sinks.afterPeriod) sinks.afterPeriod();
  }
}

}  // namespace transfer
