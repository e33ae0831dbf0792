#include "pkg/transfer/run/run_record.h"

#include <algorithm>

namespace transfer {

std::optional<LatencyStats> StatsOf(const LatencyCounts& counts, uint64_t maxMicros) {
  auto p50 = counts.QuantileMicros(0.50);
  if (!p50) return std::nullopt;
  // A bucket's middle may lie above the longest round seen in it.
  const double max = static_cast<double>(maxMicros);
  auto ms = [max](double micros) { return std::min(micros, max > 0 ? max : micros) / 1000; };
  return LatencyStats{ms(*p50), ms(*counts.QuantileMicros(0.95)), ms(*counts.QuantileMicros(0.99)), max / 1000};
}

PluginFigures FiguresOf(const PluginTotals& t, std::optional<LatencyStats> latency, std::chrono::nanoseconds span) {
  PluginFigures f;
  f.rounds = t.Rounds();
  const double seconds = std::chrono::duration<double>(span).count();
  f.rate = seconds > 0 ? static_cast<double>(f.rounds) / seconds : 0;
  f.latency = latency;
  f.failures = t.failures;
  f.refused = t.refused;
  f.checked = t.checked;
  f.holds = t.holds;
  f.held = t.held;
  f.longestHold = t.longestHold;
  return f;
}

void RunRecord::Add(Period p) {
  std::lock_guard lk(mu_);
  series_.push_back(std::move(p));
}

std::vector<Period> RunRecord::Series() const {
  std::lock_guard lk(mu_);
  return series_;
}

}  // namespace transfer
