// The end of a run as one record, built once its workers have stopped, and what each output makes
// of it: the log lines, the report file, the metrics endpoint's last snapshot and the "Diagnosis:"
// line. An output renders the record and reads nothing else, so that a new form of the end touches
// one renderer and all of them show the same figures.
//
// Plain values and pure functions; thread-safe as values are.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/ssot/ssot.h"
#include "pkg/transfer/checks/diagnosis.h"
#include "pkg/transfer/observe/metrics.h"
#include "pkg/transfer/observe/metrics_snapshot.h"
#include "pkg/transfer/run/end_count.h"
#include "pkg/transfer/run/report_file.h"
#include "pkg/transfer/run/run_record.h"
#include "pkg/transfer/run/summary.h"

namespace transfer {

struct RunEnd {
  RunSummary summary;  // with the branches left prepared and what the shards held
  std::map<std::string, FailureCounts> failures;  // every plugin's, transfers or not
  std::map<std::string, RoundCounts> nodes;       // each node's, on a DSN of several
  std::optional<EndCount> count;                  // none after a second signal
  std::optional<Diagnosis> diagnosis;             // of an inconsistency
  MetricsSnapshot counters;                       // what the endpoint serves from the end on
  ReportOutcome outcome;                          // the last line and the exit status
};

// The run's counters as the endpoint serves them: the plugins that move money marked, and what the
// source of truth holds (`sourceTruth` may be null).
MetricsSnapshot CountersOf(const Metrics& metrics, const PluginRoles& roles, const ssot::Source* sourceTruth);

// The figures of the record, from the counters of a run whose workers have stopped: the summary,
// the failure totals and the snapshot, all read together. `end` is what ended the run (empty after
// a stop by duration or signal); the rest of the record is the caller's to fill.
RunEnd EndFigures(const Metrics& metrics, const PluginRoles& roles, const ssot::Source* sourceTruth,
                  std::chrono::nanoseconds ran, StopReason stoppedBy, const errors::Error& end);

// The log lines of the end: the failures in total, each node's totals, then the summary with the
// verdict last.
std::vector<std::string> EndLines(const RunEnd& end);

// "Diagnosis: <headline>\n  <line>..." for an inconsistency; empty otherwise.
std::string DiagnosisLine(const RunEnd& end);

// The report file once the run has ended: `series` as the reporter recorded it, then the record.
std::string EndReportJson(const ReportHeader& header, const std::vector<Period>& series, const RunEnd& end);

}  // namespace transfer
