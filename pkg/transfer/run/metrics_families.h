// The Prometheus families of one snapshot of the run's counters, as the metrics endpoint serves
// them. Only the endpoint includes this: prometheus-cpp stays out of every other header.
#pragma once

#include <vector>

#include <prometheus/metric_family.h>

#include "pkg/transfer/observe/metrics_snapshot.h"

namespace transfer {

// transfer_rounds_total{plugin}, transfer_round_failures_total{plugin,class} with every class (zeros
// too, so a rate over a class that has not failed yet is 0 rather than absent),
// transfer_refused_total{plugin}, the histogram transfer_round_duration_seconds{plugin} and the
// gauge transfer_ssot_history_entries.
std::vector<prometheus::MetricFamily> MetricFamilies(const MetricsSnapshot& s);

}  // namespace transfer
