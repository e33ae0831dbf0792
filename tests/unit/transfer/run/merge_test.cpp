// One verdict from the reports of the shares of a bank: the worst share's status, the shares that
// failed named, and a merge that proves nothing when the reports make no whole bank.
#include "pkg/transfer/run/merge.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <optional>

#include "pkg/transfer/core/config.h"
#include "pkg/transfer/run/report_file.h"
#include "pkg/transfer/run/summary.h"

namespace transfer {
namespace {

using ::testing::HasSubstr;

const std::string kPassed = "Test passed: no inconsistency found in 1m0s.";
const std::string kLost =
    "Test failed. [lost commit]Inconsistency Detected: the tables hold the work of 90 transfers since start-up; 100 "
    "were acknowledged";

// A report as a run of share `share` writes it; `status` empty: the run did not end.
ShareReportText Report(std::string name, Share share, std::optional<int> status, std::string line = kPassed,
                       const std::function<void(Config&)>& change = nullptr) {
  Config conf;
  conf.seed = 7;
  Normalize(conf);
  conf.shard = share;
  conf.report_file = name;  // a key of each process's own
  if (change) change(conf);
  RunSummary summary;
  summary.duration = std::chrono::seconds(60) + std::chrono::milliseconds(100 * share.index);
  summary.committed = 100;
  summary.aborted = 2;
  summary.readsChecked = 10;
  PluginFigures simple;
  simple.rounds = 100;
  simple.rate = 1.5;
  summary.plugins["transfer_simple"] = simple;
  const ReportHeader header{"2027-01-05T10:00:00.000Z", 10, ConfigJson(conf), share};
  const ReportOutcome outcome{status.value_or(0), line};
  return {name, ReportJson(header, {}, status ? &summary : nullptr, nullptr, status ? &outcome : nullptr)};
}

std::vector<ShareReportText> ThreeShares() {
  return {Report("r0.json", {0, 3}, 0), Report("r1.json", {1, 3}, 0), Report("r2.json", {2, 3}, 0)};
}

TEST(Merge, EveryShareThatPassedIsABankThatPassed) {
  const MergedVerdict m = MergeReports(ThreeShares());
  EXPECT_EQ(m.status, 0);
  EXPECT_EQ(m.last, "Test passed: every share of the 3 shares passed, no inconsistency found.");
  EXPECT_THAT(m.lines, ::testing::Contains("share 1/3 (r1.json): " + kPassed));
  EXPECT_THAT(m.lines, ::testing::Contains("Summary: 3 reports of a bank split 3 ways, the longest ran 60.2s"));
  EXPECT_THAT(m.lines, ::testing::Contains("Summary transfer_simple: rounds 300, 4.50/s"));
  EXPECT_THAT(m.lines,
              ::testing::Contains("Summary transfers: committed 300, aborted 6, indeterminate 0; full reads checked 30"));
  EXPECT_EQ(m.lines.back(), "Verdict: no inconsistency found by any share");

  const MergedVerdict alone = MergeReports({Report("run.json", {}, 0)});
  EXPECT_EQ(alone.status, 0);
  EXPECT_EQ(alone.last, "Test passed: every share of the bank passed, no inconsistency found.");
}

TEST(Merge, TheWorstShareDecidesAndTheFailedAreNamed) {
  struct Case {
    std::string name;
    std::function<void(std::vector<ShareReportText>&)> change;
    int status;
    std::string last;  // a part of it
  };
  const Case cases[] = {
      {"a lost commit in one share", [](auto& r) { r[1] = Report("r1.json", {1, 3}, 1, kLost); }, 1,
       "Test failed. share 1/3: [lost commit]Inconsistency Detected: the tables hold the work of 90 transfers"},
      {"two shares failed", [](auto& r) {
         r[0] = Report("r0.json", {0, 3}, 1, kLost);
         r[2] = Report("r2.json", {2, 3}, 1, "Test failed. check failed : Inconsistency Detected!");
       }, 1, "; share 2/3: check failed : Inconsistency Detected!"},
      {"a failure beside a share missing", [](auto& r) {
         r[0] = Report("r0.json", {0, 3}, 1, kLost);
         r.pop_back();
       }, 1, " (and share 2/3 of 3 is missing)"},
      {"a share that proved nothing", [](auto& r) {
         r[2] = Report("r2.json", {2, 3}, 3, "Test stopped (nothing was checked: no transfer round committed in 1m0s).");
       }, 3, "Test stopped (share 2/3 ended with status 3: Test stopped (nothing was checked: no transfer round"},
      {"a start that failed beside one that proved nothing", [](auto& r) {
         r[0] = Report("r0.json", {0, 3}, 3, "Test stopped (unavailable: ...)");
         r[1] = Report("r1.json", {1, 3}, 4, "another run of this driver holds share 1/3 of test.accounts");
       }, 4, "share 1/3 ended with status 4"},
      {"a second signal", [](auto& r) { r[1] = Report("r1.json", {1, 3}, 130, "Test stopped at once"); }, 130,
       "share 1/3 ended with status 130"},
      {"a run that did not end", [](auto& r) { r[1] = Report("r1.json", {1, 3}, std::nullopt); }, 3,
       "Test stopped (share 1/3 did not end its run), no inconsistency found."},
      {"a share missing", [](auto& r) { r.erase(r.begin() + 1); }, 3,
       "Test stopped (share 1/3 of 3 is missing), no inconsistency found."},
      {"two missing", [](auto& r) { r.resize(1); }, 3, "shares 1/3 and 2/3 of 3 are missing"},
      {"a share twice", [](auto& r) { r[2] = Report("again.json", {1, 3}, 0); }, 3,
       "share 1/3 has 2 reports (r1.json and again.json); share 2/3 of 3 is missing"},
      {"shares of two counts", [](auto& r) { r.push_back(Report("half.json", {1, 2}, 0)); }, 3,
       "the reports are of shares of different counts (share 1/2 of 2 and share 0/3 of 3)"},
      {"the whole bank beside shares", [](auto& r) { r.push_back(Report("whole.json", {}, 0)); }, 3,
       "the whole bank of 1 and share 0/3 of 3"},
      {"another configuration", [](auto& r) {
         r[2] = Report("r2.json", {2, 3}, 0, kPassed, [](Config& c) { c.row_count = 99; });
       }, 3, "r0.json and r2.json ran different configurations (row_count: 100 and 99)"},
      {"no report at all", [](auto& r) { r.clear(); }, 3, "no report was given"},
      {"a file that is no report", [](auto& r) { r[1] = {"notes.txt", "hello", ""}; }, 3,
       "notes.txt is no report (not a report of this driver); share 1/3 of 3 is missing"},
      {"a file that could not be read", [](auto& r) { r[1] = {"gone.json", "", "No such file or directory"}; }, 3,
       "gone.json is no report (No such file or directory)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ShareReportText> reports = ThreeShares();
    c.change(reports);
    const MergedVerdict m = MergeReports(reports);
    EXPECT_EQ(m.status, c.status);
    EXPECT_THAT(m.last, HasSubstr(c.last));
  }
}

TEST(Merge, AnInconsistencyIsWorstAndAPassBest) {
  const int order[] = {0, 3, 130, 2, 4, 1};
  for (size_t i = 0; i < std::size(order); i++) {
    for (size_t j = 0; j < std::size(order); j++) {
      EXPECT_EQ(WorseStatus(order[i], order[j]), order[std::max(i, j)]) << order[i] << " " << order[j];
    }
  }
}

TEST(Merge, AReportIsReadFromARegularFileOnly) {
  const std::string path = ::testing::TempDir() + "merge_test_report.json";
  std::ofstream(path) << ThreeShares()[0].text;
  const ShareReportText read = ReadShareReport(path);
  EXPECT_EQ(read.unreadable, "");
  EXPECT_EQ(read.text, ThreeShares()[0].text);
  EXPECT_EQ(ReadShareReport(::testing::TempDir()).unreadable, "not a regular file");
  EXPECT_EQ(ReadShareReport(path + ".missing").unreadable, "No such file or directory");
  EXPECT_EQ(ReadShareReport("u:secret@tcp(h:1)/d").name.find("secret"), std::string::npos);
}

}  // namespace
}  // namespace transfer
