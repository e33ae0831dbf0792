// One record of the end of a run, and every output of it: the log lines, the report file, the
// metrics endpoint's snapshot and the "Diagnosis:" line each show the figures of that one record.
#include "pkg/transfer/run/run_end.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <prometheus/text_serializer.h>

#include "pkg/transfer/failure/err.h"
#include "pkg/transfer/run/metrics_families.h"

using namespace std::chrono_literals;

namespace transfer {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

struct Counted {
  Metrics m;
  PluginRoles roles{{"transfer_basic"}, {}};

  Counted() {
    StatsShard* basic = m.Register("transfer_basic").AddShard();
    StatsShard* check = m.Register("check_balance").AddShard();
    for (int i = 0; i < 7; i++) basic->CountRound(3ms);
    for (int i = 0; i < 2; i++) basic->CountFailure(FailureClass::kAborted);
    basic->CountFailure(FailureClass::kUnavailable);
    for (int i = 0; i < 4; i++) check->CountRound(1ms);
    for (int i = 0; i < 4; i++) check->CountChecked();
  }
};

RunEnd OneRecord(const Counted& r) {
  RunEnd end = EndFigures(r.m, r.roles, nullptr, 20s, StopReason::kInconsistency,
                          NewInconsistency("check balance failed: total 990 != 1000"));
  end.nodes = {{"127.0.0.1:3306", {7, {0, 2, 1, 0, 0}}}};
  end.summary.preparedLeft = {"'XID_a','1'"};
  ShardState shard{.number = 1, .name = "127.0.0.5:3306", .rows = 10, .balance = 990, .versions = 14, .error = {},
                   .branches = {}};
  end.summary.shards = {shard};
  end.diagnosis = Diagnosis{.headline = "1 account lost 10", .lines = {"account 3: 90, acknowledged 100"},
                            .findings = {}};
  end.outcome = {1, "Test failed. check balance failed: total 990 != 1000"};
  return end;
}

TEST(RunEnd, EveryOutputRendersTheOneRecord) {
  const Counted r;
  const RunEnd end = OneRecord(r);

  const std::vector<std::string> lines = EndLines(end);
  EXPECT_THAT(lines, Contains("Failures in total transfer_basic: aborted 2, unavailable 1"));
  EXPECT_THAT(lines, Contains("Node 127.0.0.1:3306 in total: rounds 7, aborted 2, unavailable 1"));
  EXPECT_THAT(lines, Contains(HasSubstr("Summary transfer_basic: rounds 7, 0.35/s")));
  EXPECT_THAT(lines, Contains(HasSubstr("Summary transfers: committed 7, aborted 2, unavailable 1")));
  EXPECT_THAT(lines, Contains("Summary: 1 branch of this run is still prepared on the server: 'XID_a','1'"));
  EXPECT_THAT(lines, Contains(HasSubstr("Summary shard 1 (127.0.0.5:3306): rows 10, balance 990")));
  EXPECT_EQ(lines.back(), "Verdict: inconsistency found after 20s: check balance failed: total 990 != 1000");
  // The failures come first and the verdict last, as a user reads them.
  EXPECT_EQ(lines.front(), "Failures in total transfer_basic: aborted 2, unavailable 1");

  const nlohmann::json report =
      nlohmann::json::parse(EndReportJson(ReportHeader{"2027-01-04T09:00:00.000Z", 10, "{}", {}}, {}, end));
  const nlohmann::json& summary = report["summary"];
  EXPECT_EQ(summary["plugins"]["transfer_basic"]["rounds"], 7);
  EXPECT_EQ(summary["plugins"]["transfer_basic"]["failures"]["aborted"], 2);
  EXPECT_EQ(summary["plugins"]["transfer_basic"]["failures"]["unavailable"], 1);
  EXPECT_EQ(summary["transfers"]["committed"], 7);
  EXPECT_EQ(summary["reads_checked"], 4);
  EXPECT_EQ(summary["verdict"], end.summary.verdict);
  EXPECT_EQ(summary["prepared_branches_left"], nlohmann::json::array({"'XID_a','1'"}));
  EXPECT_EQ(summary["shards"][0]["balance"], 990);
  EXPECT_EQ(report["diagnosis"]["headline"], "1 account lost 10");
  EXPECT_EQ(report["outcome"]["status"], 1);
  EXPECT_EQ(report["outcome"]["line"], end.outcome.line);

  const std::string scraped = prometheus::TextSerializer().Serialize(MetricFamilies(end.counters));
  EXPECT_THAT(scraped, HasSubstr("transfer_rounds_total{plugin=\"transfer_basic\"} 7"));
  EXPECT_THAT(scraped, HasSubstr("transfer_round_failures_total{plugin=\"transfer_basic\",class=\"aborted\"} 2"));
  EXPECT_THAT(scraped, HasSubstr("transfer_round_failures_total{plugin=\"transfer_basic\",class=\"unavailable\"} 1"));
  EXPECT_THAT(scraped, HasSubstr("transfer_rounds_total{plugin=\"check_balance\"} 4"));

  EXPECT_EQ(DiagnosisLine(end), "Diagnosis: 1 account lost 10\n  account 3: 90, acknowledged 100");
}

TEST(RunEnd, ARunThatPassedHasNoDiagnosisAndItsReportSaysSo) {
  const Counted r;
  RunEnd end = EndFigures(r.m, r.roles, nullptr, 20s, StopReason::kDuration, {});
  end.outcome = {0, "Test passed: no inconsistency found in 20s."};
  EXPECT_EQ(DiagnosisLine(end), "");
  const nlohmann::json report = nlohmann::json::parse(EndReportJson(ReportHeader{}, {}, end));
  EXPECT_TRUE(report["diagnosis"].is_null());
  EXPECT_EQ(report["summary"]["inconsistency"], false);
  EXPECT_EQ(report["outcome"]["status"], 0);
  // No node of its own, nothing left prepared: no line for either.
  for (const std::string& line : EndLines(end)) {
    EXPECT_THAT(line, Not(HasSubstr("Node "))) << line;
    EXPECT_THAT(line, Not(HasSubstr("still prepared"))) << line;
  }
}

}  // namespace
}  // namespace transfer
