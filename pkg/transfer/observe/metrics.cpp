#include "pkg/transfer/observe/metrics.h"

#include <algorithm>

namespace transfer {

void PluginTotals::Add(const PluginTotals& o) {
  latency.Add(o.latency);
  for (size_t i = 0; i < kFailureClasses; i++) failures[i] += o.failures[i];
  refused += o.refused;
  checked += o.checked;
  holds += o.holds;
  held += o.held;
  longestHold = std::max(longestHold, o.longestHold);
}

PluginTotals PluginTotals::Since(const PluginTotals& earlier) const {
  PluginTotals out;
  out.latency = latency.Since(earlier.latency);
  for (size_t i = 0; i < kFailureClasses; i++) out.failures[i] = failures[i] - earlier.failures[i];
  out.refused = refused - earlier.refused;
  out.checked = checked - earlier.checked;
  out.holds = holds - earlier.holds;
  out.held = held - earlier.held;
  out.longestHold = longestHold;
  return out;
}

uint64_t StatsShard::Rounds() const { return latency_.Count(); }

void StatsShard::AddTo(PluginTotals& out) const {
  latency_.AddTo(out.latency);
  for (size_t i = 0; i < kFailureClasses; i++) out.failures[i] += failures_[i].load(std::memory_order_relaxed);
  out.refused += refused_.load(std::memory_order_relaxed);
  out.checked += checked_.load(std::memory_order_relaxed);
  out.holds += holds_.load(std::memory_order_relaxed);
  out.held += std::chrono::nanoseconds(heldNanos_.load(std::memory_order_relaxed));
  out.longestHold =
      std::max(out.longestHold, std::chrono::nanoseconds(longestHoldNanos_.load(std::memory_order_relaxed)));
}

void StatsShard::CountHold(std::chrono::nanoseconds d) {
  const uint64_t ns = d.count() > 0 ? static_cast<uint64_t>(d.count()) : 0;
  Bump(holds_);
  heldNanos_.fetch_add(ns, std::memory_order_relaxed);
  // One writer: a plain compare is enough.
  if (ns > longestHoldNanos_.load(std::memory_order_relaxed)) longestHoldNanos_.store(ns, std::memory_order_relaxed);
}

StatsShard* PluginStats::AddShard() {
  shards_.push_back(std::make_unique<StatsShard>());
  return shards_.back().get();
}

PluginTotals PluginStats::Totals() const {
  PluginTotals out;
  for (const auto& s : shards_) s->AddTo(out);
  return out;
}

uint64_t PluginStats::TakePeriodMaxMicros() {
  uint64_t m = 0;
  for (auto& s : shards_) m = std::max(m, s->Latency().TakePeriodMaxMicros());
  return m;
}

uint64_t PluginStats::MaxMicros() const {
  uint64_t m = 0;
  for (const auto& s : shards_) m = std::max(m, s->Latency().MaxMicros());
  return m;
}

PluginStats& Metrics::Register(const std::string& name) {
  std::unique_ptr<PluginStats>& p = plugins_[name];
  if (!p) p = std::make_unique<PluginStats>();
  return *p;
}

PluginStats* Metrics::Find(std::string_view name) {
  auto it = plugins_.find(name);
  return it == plugins_.end() ? nullptr : it->second.get();
}

std::map<std::string, PluginTotals> Metrics::Totals() const {
  std::map<std::string, PluginTotals> out;
  for (const auto& [name, p] : plugins_) out[name] = p->Totals();
  return out;
}

std::map<std::string, uint64_t> Metrics::TakePeriodMaxMicros() {
  std::map<std::string, uint64_t> out;
  for (auto& [name, p] : plugins_) out[name] = p->TakePeriodMaxMicros();
  return out;
}

std::map<std::string, uint64_t> Metrics::MaxMicros() const {
  std::map<std::string, uint64_t> out;
  for (const auto& [name, p] : plugins_) out[name] = p->MaxMicros();
  return out;
}

std::map<std::string, FailureCounts> FailuresOf(const std::map<std::string, PluginTotals>& totals) {
  std::map<std::string, FailureCounts> out;
  for (const auto& [name, t] : totals) {
    if (std::any_of(t.failures.begin(), t.failures.end(), [](uint64_t n) { return n > 0; })) out[name] = t.failures;
  }
  return out;
}

namespace {

// Prometheus buckets: coarse enough to keep a scrape small, fine enough for a round trip.
constexpr std::array<double, 16> kExportBoundsSeconds = {0.0005, 0.001, 0.002, 0.005, 0.01, 0.02, 0.05, 0.1,
                                                         0.2,    0.5,   1,     2,     5,     10,   30,   60};

LatencyBuckets ExportBuckets(const LatencyCounts& c) {
  LatencyBuckets out;
  out.bounds.assign(kExportBoundsSeconds.begin(), kExportBoundsSeconds.end());
  out.counts.assign(out.bounds.size(), 0);
  // A fine bucket goes to the first coarse bound at or above its upper end, so a count never
  // claims a round faster than it was.
  size_t b = 0;
  uint64_t running = 0;
  for (size_t i = 0; i < kLatencyBuckets; i++) {
    const double upper = static_cast<double>(LowerBoundMicros(i + 1 < kLatencyBuckets ? i + 1 : i)) / 1e6;
    while (b < out.bounds.size() && out.bounds[b] < upper) out.counts[b++] = running;
    running += c.buckets[i];
  }
  while (b < out.bounds.size()) out.counts[b++] = running;
  out.count = running;
  out.sumSeconds = static_cast<double>(c.sumMicros) / 1e6;
  return out;
}

}  // namespace

MetricsSnapshot Metrics::Snapshot(const std::function<bool(std::string_view)>& movesMoney) const {
  MetricsSnapshot out;
  for (const auto& [name, t] : Totals()) {
    PluginSnapshot p;
    p.name = name;
    p.movesMoney = movesMoney && movesMoney(name);
    p.rounds = t.Rounds();
    p.refused = t.refused;
    p.failures = t.failures;
    p.latency = ExportBuckets(t.latency);
    out.plugins.push_back(std::move(p));
  }
  return out;
}

namespace {
const char kStatsKey = 0;

StatsShard* ShardOf(const context::Context& ctx) {
  return const_cast<StatsShard*>(static_cast<const StatsShard*>(ctx.Value(&kStatsKey).get()));
}
}  // namespace

context::Context WithStats(const context::Context& ctx, StatsShard* shard) {
  if (shard == nullptr) return ctx;
  // The shard lives in Metrics for the whole run; the context only points at it.
  return context::WithValue(ctx, &kStatsKey, std::shared_ptr<const void>(std::shared_ptr<void>(), shard));
}

void CountRefusal(const context::Context& ctx) {
  if (StatsShard* s = ShardOf(ctx)) s->CountRefusal();
}

void CountCheckedRead(const context::Context& ctx) {
  if (StatsShard* s = ShardOf(ctx)) s->CountChecked();
}

void CountHold(const context::Context& ctx, std::chrono::nanoseconds d) {
  if (StatsShard* s = ShardOf(ctx)) s->CountHold(d);
}

}  // namespace transfer
