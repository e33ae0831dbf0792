#include "pkg/transfer/core/metrics.h"

#include <algorithm>

namespace transfer {

void Metrics::Register(const std::string& key) {
  data_[key] = std::make_unique<Counter>(0);
  refusals_[key] = std::make_unique<Refusals>();
  checked_[key] = std::make_unique<Counter>(0);
  failures_[key] = std::make_unique<Failures>();
  latency_[key];
}

void Metrics::CountFailure(std::string_view key, FailureClass c) {
  auto it = failures_.find(key);
  if (it == failures_.end()) return;
  const auto i = static_cast<size_t>(c);
  it->second->period[i].fetch_add(1, std::memory_order_relaxed);
  it->second->total[i].fetch_add(1, std::memory_order_relaxed);
}

std::map<std::string, Metrics::FailureCounts> Metrics::GatherFailures(bool periodAndReset) const {
  std::map<std::string, FailureCounts> out;
  for (const auto& [name, f] : failures_) {
    FailureCounts n{};
    bool any = false;
    for (size_t i = 0; i < kFailureClasses; i++) {
      n[i] = periodAndReset ? f->period[i].exchange(0, std::memory_order_relaxed)
                            : f->total[i].load(std::memory_order_relaxed);
      any = any || n[i] > 0;
    }
    if (any) out[name] = n;
  }
  return out;
}

std::map<std::string, Metrics::FailureCounts> Metrics::CopyAndResetFailures() { return GatherFailures(true); }

std::map<std::string, Metrics::FailureCounts> Metrics::FailureTotals() const { return GatherFailures(false); }

Metrics::Refusals* Metrics::FindRefusals(std::string_view key) {
  auto it = refusals_.find(key);
  return it == refusals_.end() ? nullptr : it->second.get();
}

std::map<std::string, uint64_t> Metrics::CopyAndResetRefusals() {
  std::map<std::string, uint64_t> out;
  for (auto& [name, r] : refusals_) {
    if (const uint64_t n = r->period.exchange(0, std::memory_order_relaxed); n > 0) out[name] = n;
  }
  return out;
}

std::map<std::string, uint64_t> Metrics::RefusalTotals() const {
  std::map<std::string, uint64_t> out;
  for (const auto& [name, r] : refusals_) {
    if (const uint64_t n = r->total.load(std::memory_order_relaxed); n > 0) out[name] = n;
  }
  return out;
}

LatencyHistogram* Metrics::AddLatencyShard(std::string_view key) {
  auto it = latency_.find(key);
  if (it == latency_.end()) return nullptr;
  it->second.push_back(std::make_unique<LatencyHistogram>());
  return it->second.back().get();
}

std::map<std::string, LatencyCounts> Metrics::Latencies() const {
  std::map<std::string, LatencyCounts> out;
  for (const auto& [name, shards] : latency_) {
    LatencyCounts& c = out[name];
    for (const auto& h : shards) h->AddTo(c);
  }
  return out;
}

std::map<std::string, uint64_t> Metrics::TakePeriodMaxMicros() {
  std::map<std::string, uint64_t> out;
  for (auto& [name, shards] : latency_) {
    uint64_t& m = out[name];
    for (auto& h : shards) m = std::max(m, h->TakePeriodMaxMicros());
  }
  return out;
}

std::map<std::string, uint64_t> Metrics::MaxMicros() const {
  std::map<std::string, uint64_t> out;
  for (const auto& [name, shards] : latency_) {
    uint64_t& m = out[name];
    for (const auto& h : shards) m = std::max(m, h->MaxMicros());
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
  const std::map<std::string, LatencyCounts> latencies = Latencies();
  for (const auto& [name, lat] : latencies) {
    PluginSnapshot p;
    p.name = name;
    p.movesMoney = movesMoney && movesMoney(name);
    p.rounds = lat.count;
    if (auto it = refusals_.find(name); it != refusals_.end())
      p.refused = it->second->total.load(std::memory_order_relaxed);
    if (auto it = failures_.find(name); it != failures_.end()) {
      for (size_t i = 0; i < kFailureClasses; i++) p.failures[i] = it->second->total[i].load(std::memory_order_relaxed);
    }
    p.latency = ExportBuckets(lat);
    out.plugins.push_back(std::move(p));
  }
  return out;
}

Metrics::Counter* Metrics::FindChecked(std::string_view key) {
  auto it = checked_.find(key);
  return it == checked_.end() ? nullptr : it->second.get();
}

std::map<std::string, uint64_t> Metrics::CheckedTotals() const {
  std::map<std::string, uint64_t> out;
  for (const auto& [name, c] : checked_) {
    if (const uint64_t n = c->load(std::memory_order_relaxed); n > 0) out[name] = n;
  }
  return out;
}

namespace {
const char kRefusalKey = 0;
const char kCheckedKey = 0;
}  // namespace

context::Context WithCheckedCounter(const context::Context& ctx, Metrics::Counter* counter) {
  if (counter == nullptr) return ctx;
  return context::WithValue(ctx, &kCheckedKey, std::shared_ptr<const void>(std::shared_ptr<void>(), counter));
}

void CountCheckedRead(const context::Context& ctx) {
  const auto* counter = static_cast<const Metrics::Counter*>(ctx.Value(&kCheckedKey).get());
  if (counter != nullptr) const_cast<Metrics::Counter*>(counter)->fetch_add(1, std::memory_order_relaxed);
}

context::Context WithRefusalCounter(const context::Context& ctx, Metrics::Refusals* counter) {
  if (counter == nullptr) return ctx;
  // The counter lives in Metrics for the whole run; the context only points at it.
  return context::WithValue(ctx, &kRefusalKey, std::shared_ptr<const void>(std::shared_ptr<void>(), counter));
}

void CountRefusal(const context::Context& ctx) {
  const auto* counter = static_cast<const Metrics::Refusals*>(ctx.Value(&kRefusalKey).get());
  if (counter == nullptr) return;
  auto* c = const_cast<Metrics::Refusals*>(counter);
  c->period.fetch_add(1, std::memory_order_relaxed);
  c->total.fetch_add(1, std::memory_order_relaxed);
}

Metrics::Counter* Metrics::Find(std::string_view key) {
  auto it = data_.find(key);
  return it == data_.end() ? nullptr : it->second.get();
}

void Metrics::Record(std::string_view key) {
  if (Counter* c = Find(key)) c->fetch_add(1, std::memory_order_relaxed);
}

std::map<std::string, uint64_t> Metrics::CopyAndReset() {
  std::map<std::string, uint64_t> out;
  for (auto& [name, counter] : data_) out[name] = counter->exchange(0, std::memory_order_relaxed);
  return out;
}

}  // namespace transfer
