// One verdict for a bank that several processes ran on, each with its share (share.h): the reports
// they wrote, read together. Each share proves its own transfers, so the bank passes only when
// every share of its count passed; the worst share's status is the merge's. Reports that do not
// make one whole bank (a share missing, a share twice, shares of two counts, runs of different
// configurations, a run that did not end) prove nothing, and say which.
//
// Pure functions over the reports' texts; thread-safe.
#pragma once

#include <string>
#include <vector>

namespace transfer {

struct ShareReportText {
  std::string name;  // where it came from, as the lines name it (the path given)
  std::string text;  // the whole report; empty with `unreadable`
  std::string unreadable{};  // why it could not be read, when it could not
};

struct MergedVerdict {
  // The exit status of the worst share, with a run's meanings (1: an inconsistency; 3: nothing
  // proven; 4: a start that failed; ...), or 3 when the reports make no whole bank.
  int status = 3;
  // One line per share, then the summary of the whole bank, the verdict last.
  std::vector<std::string> lines;
  // The last line: "Test failed. ...", "Test passed: ..." or "Test stopped (...)...".
  std::string last;
};

// Which of two exit statuses is worse for the bank: an inconsistency, then a start that failed, a
// bad flag, a stop at once, a run that proved nothing, a pass.
int WorseStatus(int a, int b);

MergedVerdict MergeReports(const std::vector<ShareReportText>& reports);

// The report at `path` as MergeReports takes it: a regular file of at most 1 GiB, or why not.
ShareReportText ReadShareReport(const std::string& path);

}  // namespace transfer
