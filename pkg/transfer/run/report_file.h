// The run's report as one JSON document (configuration, the series of report periods, the summary,
// the diagnosis of an inconsistency), rewritten whole after every period so that a run that is
// killed still leaves what it had. Readers: scripts/plot_report.py and whatever else people feed.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/transfer/core/clock.h"
#include "pkg/transfer/core/share.h"
#include "pkg/transfer/checks/diagnosis.h"
#include "pkg/transfer/run/run_record.h"
#include "pkg/transfer/run/summary.h"

namespace transfer {

struct ReportHeader {
  std::string startedAt;  // UTC, "2026-12-15T19:40:00.123Z"
  double periodSeconds = 10;
  std::string configJson;  // ConfigJson: passwords masked
  // Which share of the bank the run had, and so how many reports a merge of the bank expects
  // ("share": {"index": i, "of": n}; null for the whole bank).
  Share share{};
};

// How the run ended, as its last line and exit status say: what `transfer merge` judges by.
struct ReportOutcome {
  int status = 0;
  std::string line;
};

std::string ReportJson(const ReportHeader& header, const std::vector<Period>& series, const RunSummary* summary,
                       const Diagnosis* diagnosis, const ReportOutcome* outcome = nullptr);

// A path the report may be written to: one that does not exist yet, or a regular file. A device
// node, a FIFO, a directory or a symbolic link is refused, since the write replaces what is there.
// Errors name the path (masked, should it hold a DSN) and the reason.
errors::Error CheckReportPath(const std::string& path);

// Where a run may begin to write its report: what CheckReportPath takes, and, where a file is
// there already, one that is empty or a report of this driver (an earlier run's, as ReportJson
// begins it), and never the configuration file at `configPath` (the same device and inode, under
// whatever name). Anything else would be replaced whole by the first write. Errors name the path
// (masked and cut) and the reason, never what the file holds.
errors::Error CheckReportTarget(const std::string& path, const std::string& configPath);

// Writes `text` to a new file beside `path` (mode 0600, a name no other process can guess,
// created by this call alone), then renames it over `path`: a reader never sees half a report.
// The path is checked first (CheckReportPath). Errors name the path and the reason.
errors::Error WriteFileAtomically(const std::string& path, std::string_view text);

// Whether WriteFileAtomically could write beside `path`: its temporary file made and removed, what
// is at `path` untouched. Errors as WriteFileAtomically's.
errors::Error ProbeReportWrite(const std::string& path);

// `clock`'s wall time as the report writes it: "2024-03-01T12:00:00.250Z".
std::string UtcNow(const Clock& clock);
// `t` as the report writes a time.
std::string UtcText(Clock::WallTime t);

}  // namespace transfer
