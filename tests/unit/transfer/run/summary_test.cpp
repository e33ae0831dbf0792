// The end-of-run summary from the counters: which plugins' rounds count as transfers and which as
// reads, the rates, the verdict for each way a run ends, and the lines a user reads.
#include "pkg/transfer/run/summary.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/duration/duration.h"
#include "pkg/mysql/errors.h"
#include "pkg/transfer/failure/err.h"

using namespace std::chrono_literals;

namespace transfer {
namespace {

using ::testing::ElementsAre;
using ::testing::MatchesRegex;

// Two money movers (one with two worker shards), one check, one background task, and a plugin that
// never ran a round; each with known rounds, failures and refusals.
struct Counters {
  Metrics m;
  PluginRoles roles{{"transfer_basic", "transfer_simple"}, {"ssot_gc"}};

  Counters() {
    StatsShard* basic1 = m.Register("transfer_basic").AddShard();
    StatsShard* basic2 = m.Register("transfer_basic").AddShard();
    StatsShard* simple = m.Register("transfer_simple").AddShard();
    StatsShard* check = m.Register("check_balance").AddShard();
    StatsShard* gc = m.Register("ssot_gc").AddShard();
    StatsShard* snapshot = m.Register("read_snapshot").AddShard();  // a shard that recorded nothing
    for (int i = 0; i < 3; i++) basic1->CountRound(5ms);
    basic2->CountRound(40ms);
    simple->CountRound(2ms);
    for (int i = 0; i < 6; i++) check->CountRound(1ms);
    gc->CountRound(20s);

    basic1->CountFailure(FailureClass::kAborted);
    basic2->CountFailure(FailureClass::kAborted);
    basic1->CountFailure(FailureClass::kIndeterminate);
    simple->CountFailure(FailureClass::kAborted);
    simple->CountFailure(FailureClass::kUnavailable);
    // Failures of the checks and of the background are no transfers of anyone's.
    check->CountFailure(FailureClass::kAborted);
    check->CountFailure(FailureClass::kIndeterminate);
    gc->CountFailure(FailureClass::kAborted);
    for (int i = 0; i < 3; i++) basic2->CountRefusal();
    for (int i = 0; i < 7; i++) snapshot->CountRefusal();
    // Of check_balance's six rounds, five judged a read (one was refused, say).
    for (int i = 0; i < 5; i++) check->CountChecked();
  }
};

TEST(Summary, TotalsComeFromTheRolesOfThePlugins) {
  Counters c;
  const RunSummary s = Summarize(c.m, c.roles, 20s, StopReason::kDuration, {});
  EXPECT_EQ(s.committed, 5u);      // 4 basic + 1 simple
  EXPECT_EQ(s.aborted, 3u);        // 2 basic + 1 simple
  EXPECT_EQ(s.indeterminate, 1u);  // basic
  EXPECT_EQ(s.readsChecked, 5u);   // the reads judged, not the rounds
  EXPECT_FALSE(s.inconsistency);
  EXPECT_EQ(s.stoppedBy, StopReason::kDuration);
  EXPECT_EQ(s.duration, 20s);

  ASSERT_EQ(s.plugins.size(), 5u);
  struct Want {
    std::string name;
    uint64_t rounds;
    double rate;
    bool latency;
    FailureCounts failures;
    uint64_t refused;
  };
  const Want wants[] = {
      {"transfer_basic", 4, 0.2, true, {0, 2, 0, 1, 0}, 3},
      {"transfer_simple", 1, 0.05, true, {0, 1, 1, 0, 0}, 0},
      {"check_balance", 6, 0.3, true, {0, 1, 0, 1, 0}, 0},
      {"ssot_gc", 1, 0.05, true, {0, 1, 0, 0, 0}, 0},
      {"read_snapshot", 0, 0, false, {}, 7},
  };
  for (const Want& w : wants) {
    SCOPED_TRACE(w.name);
    ASSERT_TRUE(s.plugins.contains(w.name));
    const PluginFigures& p = s.plugins.at(w.name);
    EXPECT_EQ(p.rounds, w.rounds);
    EXPECT_DOUBLE_EQ(p.rate, w.rate);
    EXPECT_EQ(p.latency.has_value(), w.latency);
    EXPECT_EQ(p.failures, w.failures);
    EXPECT_EQ(p.refused, w.refused);
  }
  // The longest round is the exact one, across both shards.
  EXPECT_DOUBLE_EQ(s.plugins.at("transfer_basic").latency->max, 40);
  EXPECT_NEAR(s.plugins.at("transfer_basic").latency->p50, 5, 5 * 0.03);
}

TEST(Summary, ARunOfNoTimeHasNoRateAndNoRoundsNothing) {
  Counters c;
  EXPECT_EQ(Summarize(c.m, c.roles, 0s, StopReason::kSignal, {}).plugins.at("transfer_basic").rate, 0);

  Metrics empty;
  const RunSummary s = Summarize(empty, {}, 5s, StopReason::kSignal, {});
  EXPECT_TRUE(s.plugins.empty());
  EXPECT_EQ(s.committed + s.aborted + s.indeterminate + s.readsChecked, 0u);
  EXPECT_THAT(SummaryLines(s), ElementsAre("Summary: ran 5s, stopped by signal",
                                           "Summary transfers: committed 0, aborted 0, unavailable 0, indeterminate 0, "
                                           "error 0, inconsistency 0; full reads checked 0",
                                           "Verdict: no inconsistency found in 5s"));
}

TEST(Summary, TheVerdictSaysHowTheRunEnded) {
  struct Case {
    std::string name;
    StopReason reason;
    std::chrono::nanoseconds duration;
    errors::Error end;
    std::string verdict, reasonName;
  };
  const Case cases[] = {
      {"duration", StopReason::kDuration, 20s, {}, "no inconsistency found in 20s", "duration"},
      {"signal, whole milliseconds only",
       StopReason::kSignal,
       1234567us,
       {},
       "no inconsistency found in 1.234s",
       "signal"},
      {"inconsistency: its first line", StopReason::kInconsistency, 90s,
       NewInconsistency("check ssot failed: ts 5, id 3, 95 != 90\nmore of the report"),
       "inconsistency found after 1m30s: check ssot failed: ts 5, id 3, 95 != 90", "inconsistency"},
      {"wrong total", StopReason::kInconsistency, 2s, NewTotalNotMatchError({7, {{0, 1, 0}}, 1, 2}),
       "inconsistency found after 2s: Inconsistency Detected!", "inconsistency"},
      {"unavailable", StopReason::kFailure, 20s, mysql::NewClientError(2003, "Can't connect"),
       "stopped after 20s by a failure (unavailable), no inconsistency found: client error 2003: Can't connect",
       "failure"},
      {"an error of the driver", StopReason::kFailure, 3s, errors::New("failed to update ssot\nstack"),
       "stopped after 3s by a failure (error), no inconsistency found: failed to update ssot", "failure"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Counters counters;
    const RunSummary s = Summarize(counters.m, counters.roles, c.duration, c.reason, c.end);
    EXPECT_EQ(s.verdict, c.verdict);
    EXPECT_EQ(s.inconsistency, c.reason == StopReason::kInconsistency);
    EXPECT_EQ(StopReasonName(c.reason), c.reasonName);
    const std::vector<std::string> lines = SummaryLines(s);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "Summary: ran " +
                                 duration::Format(std::chrono::duration_cast<std::chrono::milliseconds>(c.duration)) +
                                 ", stopped by " + c.reasonName);
    EXPECT_EQ(lines.back(), "Verdict: " + c.verdict);
  }
}

TEST(Summary, LinesNameEachPluginInOrderWithWhatItHas) {
  Counters c;
  const std::vector<std::string> lines = SummaryLines(Summarize(c.m, c.roles, 20s, StopReason::kDuration, {}));
  const std::string lat = ", p50 [0-9.]+m?s, p95 [0-9.]+m?s, p99 [0-9.]+m?s, max ";
  EXPECT_THAT(lines, ElementsAre("Summary: ran 20s, stopped by duration",
                                 MatchesRegex("Summary check_balance: rounds 6, 0\\.30/s" + lat +
                                              "1\\.00ms, aborted 1, "
                                              "indeterminate 1"),
                                 "Summary read_snapshot: rounds 0, 0.00/s, refused 7",
                                 MatchesRegex("Summary ssot_gc: rounds 1, 0\\.05/s" + lat + "20\\.00s, aborted 1"),
                                 MatchesRegex("Summary transfer_basic: rounds 4, 0\\.20/s" + lat +
                                              "40\\.0ms, aborted 2, indeterminate 1, refused 3"),
                                 MatchesRegex("Summary transfer_simple: rounds 1, 0\\.05/s" + lat +
                                              "2\\.00ms, aborted 1, unavailable 1"),
                                 // Every class named: the unavailable transfer counts, the check's failures do not.
                                 "Summary transfers: committed 5, aborted 3, unavailable 1, indeterminate 1, error 0, "
                                 "inconsistency 0; full reads checked 5",
                                 "Verdict: no inconsistency found in 20s"));
}

// A run that ended as asked passes only if money moved and the accounts were read, for the kinds of
// plugin that took part; a run that ended otherwise says what ended it.
TEST(Summary, ARunThatCheckedNothingPassesNoVerdict) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, int>> rounds;  // per plugin; ssot_gc is background
    StopReason reason;
    std::string unchecked;
  };
  const Case cases[] = {
      {"both kinds did their part", {{"transfer_basic", 1}, {"check_balance", 1}}, StopReason::kDuration, ""},
      {"no transfer committed", {{"transfer_basic", 0}, {"check_balance", 9}}, StopReason::kDuration,
       "no transfer round committed in 20s"},
      {"no check read", {{"transfer_basic", 9}, {"check_balance", 0}}, StopReason::kSignal,
       "no check round read the accounts in 20s"},
      {"neither", {{"transfer_basic", 0}, {"check_balance", 0}, {"ssot_gc", 3}}, StopReason::kSignal,
       "no transfer round committed and no check round read the accounts in 20s"},
      {"transfers alone", {{"transfer_basic", 4}}, StopReason::kDuration, ""},
      {"checks alone", {{"check_balance", 4}}, StopReason::kDuration, ""},
      {"checks alone, none read", {{"check_balance", 0}}, StopReason::kDuration,
       "no check round read the accounts in 20s"},
      {"background rounds prove nothing", {{"transfer_basic", 0}, {"ssot_gc", 5}}, StopReason::kDuration,
       "no transfer round committed in 20s"},
      {"ended by a failure: its own verdict", {{"transfer_basic", 0}, {"check_balance", 0}}, StopReason::kFailure, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Metrics m;
    for (const auto& [name, n] : c.rounds) {
      StatsShard* h = m.Register(name).AddShard();
      for (int i = 0; i < n; i++) h->CountRound(1ms);
      // A check's rounds here judged what they read.
      for (int i = 0; name == "check_balance" && i < n; i++) h->CountChecked();
    }
    const errors::Error end = c.reason == StopReason::kFailure ? mysql::NewClientError(2003, "x") : errors::Error();
    const RunSummary s = Summarize(m, {{"transfer_basic"}, {"ssot_gc"}}, 20s, c.reason, end);
    EXPECT_EQ(s.unchecked, c.unchecked);
    if (!c.unchecked.empty()) {
      EXPECT_EQ(SummaryLines(s).back(), "Verdict: nothing was checked: " + c.unchecked);
    }
  }
}

}  // namespace
}  // namespace transfer

namespace transfer {
namespace {

// Each check proves its own part: one that never read makes the run prove nothing, whatever the
// others read; a probe proves its part by the refusal it looks for.
TEST(Summary, EveryCheckThatNeverReadIsNamed) {
  struct Case {
    std::string name;
    uint64_t replicaChecked, probeRefused, probeChecked;
    std::string unchecked;
  };
  const Case cases[] = {
      {"every check read", 3, 0, 2, ""},
      {"the probe proved its part by a refusal", 3, 4, 0, ""},
      {"the replica was never read", 0, 4, 0, "replica_read never read its replica in 20s"},
      {"neither", 0, 0, 0,
       "read_too_old_snapshot never probed the accounts and replica_read never read its replica in 20s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Metrics m;
    StatsShard* transfer = m.Register("transfer_simple").AddShard();
    StatsShard* balance = m.Register("check_balance").AddShard();
    StatsShard* replica = m.Register("replica_read").AddShard();
    StatsShard* probe = m.Register("read_too_old_snapshot").AddShard();
    transfer->CountRound(1ms);
    balance->CountRound(1ms);
    balance->CountChecked();
    for (uint64_t i = 0; i < c.replicaChecked; i++) replica->CountChecked();
    for (uint64_t i = 0; i < c.probeRefused; i++) probe->CountRefusal();
    for (uint64_t i = 0; i < c.probeChecked; i++) probe->CountChecked();
    PluginRoles roles{{"transfer_simple"}, {}};
    roles.checks = {{"check_balance", {"the accounts"}},
                    {"replica_read", {"its replica"}},
                    {"read_too_old_snapshot", {"the accounts", true}}};
    const RunSummary s = Summarize(m, roles, 20s, StopReason::kDuration, {});
    EXPECT_EQ(s.unchecked, c.unchecked);
    if (!c.unchecked.empty()) {
      EXPECT_EQ(s.verdict, "nothing was checked: " + c.unchecked);
    }
  }
}

}  // namespace
}  // namespace transfer
