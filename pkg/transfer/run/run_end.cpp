#include "pkg/transfer/run/run_end.h"

#include "pkg/transfer/run/reporter.h"

namespace transfer {

MetricsSnapshot CountersOf(const Metrics& metrics, const PluginRoles& roles, const ssot::Source* sourceTruth) {
  MetricsSnapshot s = metrics.Snapshot([&roles](std::string_view name) { return roles.movesMoney.contains(name); });
  if (sourceTruth != nullptr) s.ssotEntries = sourceTruth->Entries();
  return s;
}

RunEnd EndFigures(const Metrics& metrics, const PluginRoles& roles, const ssot::Source* sourceTruth,
                  std::chrono::nanoseconds ran, StopReason stoppedBy, const errors::Error& end) {
  RunEnd out;
  out.summary = Summarize(metrics, roles, ran, stoppedBy, end);
  out.failures = FailuresOf(metrics.Totals());
  out.counters = CountersOf(metrics, roles, sourceTruth);
  return out;
}

std::vector<std::string> EndLines(const RunEnd& end) {
  std::vector<std::string> lines = FailureLines(end.failures, "Failures in total");
  for (std::string& line : NodeLines(end.nodes)) lines.push_back(std::move(line));
  for (std::string& line : SummaryLines(end.summary)) lines.push_back(std::move(line));
  return lines;
}

std::string DiagnosisLine(const RunEnd& end) {
  if (!end.diagnosis) return {};
  return "Diagnosis: " + Render(*end.diagnosis);
}

std::string EndReportJson(const ReportHeader& header, const std::vector<Period>& series, const RunEnd& end) {
  return ReportJson(header, series, &end.summary, end.diagnosis ? &*end.diagnosis : nullptr, &end.outcome);
}

}  // namespace transfer
