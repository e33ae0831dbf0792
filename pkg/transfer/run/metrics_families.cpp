#include "pkg/transfer/run/metrics_families.h"

#include <algorithm>
#include <string>
#include <utility>

namespace transfer {
namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

MetricFamily Family(std::string name, std::string help, MetricType type) {
  MetricFamily f;
  f.name = std::move(name);
  f.help = std::move(help);
  f.type = type;
  return f;
}

ClientMetric Counter(std::vector<ClientMetric::Label> labels, uint64_t value) {
  ClientMetric m;
  m.label = std::move(labels);
  m.counter.value = static_cast<double>(value);
  return m;
}

ClientMetric Histogram(const PluginSnapshot& p) {
  ClientMetric m;
  m.label = {{"plugin", p.name}};
  m.histogram.sample_count = p.latency.count;
  m.histogram.sample_sum = p.latency.sumSeconds;
  // The serializer adds le="+Inf" with the total count.
  const size_t n = std::min(p.latency.bounds.size(), p.latency.counts.size());
  for (size_t i = 0; i < n; ++i) m.histogram.bucket.push_back({p.latency.counts[i], p.latency.bounds[i]});
  return m;
}

}  // namespace

std::vector<MetricFamily> MetricFamilies(const MetricsSnapshot& s) {
  MetricFamily rounds = Family("transfer_rounds_total", "Rounds that succeeded.", MetricType::Counter);
  MetricFamily failures =
      Family("transfer_round_failures_total", "Rounds that failed, by failure class.", MetricType::Counter);
  MetricFamily refused = Family("transfer_refused_total", "Expected refusals of a probe.", MetricType::Counter);
  MetricFamily duration =
      Family("transfer_round_duration_seconds", "Duration of the rounds that succeeded.", MetricType::Histogram);
  for (const PluginSnapshot& p : s.plugins) {
    rounds.metric.push_back(Counter({{"plugin", p.name}}, p.rounds));
    for (size_t c = 0; c < kFailureClasses; ++c) {
      const std::string_view cls = ClassName(static_cast<FailureClass>(c));
      failures.metric.push_back(Counter({{"plugin", p.name}, {"class", std::string(cls)}}, p.failures[c]));
    }
    refused.metric.push_back(Counter({{"plugin", p.name}}, p.refused));
    duration.metric.push_back(Histogram(p));
  }
  MetricFamily history =
      Family("transfer_ssot_history_entries", "History entries the source of truth holds.", MetricType::Gauge);
  ClientMetric entries;
  entries.gauge.value = static_cast<double>(s.ssotEntries);
  history.metric.push_back(std::move(entries));

  std::vector<MetricFamily> out;
  out.reserve(5);
  for (MetricFamily* f : {&rounds, &failures, &refused, &duration, &history}) out.push_back(std::move(*f));
  return out;
}

}  // namespace transfer
