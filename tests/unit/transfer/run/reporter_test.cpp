#include "pkg/transfer/run/reporter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>

#include "tests/support/eventually.h"
#include "tests/support/log_capture.h"
#include "tests/support/manual_clock.h"

using namespace std::chrono_literals;

namespace transfer {
namespace {

TEST(Reporter, RateLinesSortedWithTwoDecimals) {
  std::map<std::string, uint64_t> counts{{"transfer_basic", 500}, {"check_balance", 0}, {"a", 1}};
  EXPECT_EQ(RateLines(counts, 10s),
            (std::vector<std::string>{"TPS a: 0.10", "TPS check_balance: 0.00", "TPS transfer_basic: 50.00"}));
  EXPECT_EQ(RateLines(counts, 10s + 500ms)[2], "TPS transfer_basic: 47.62");
  EXPECT_TRUE(RateLines({}, 10s).empty());
}

// A period in which a plugin's long round is still running is not one in which it failed.
TEST(Reporter, APluginWithNoRoundEndedInThePeriodIsInFlight) {
  const std::map<std::string, uint64_t> counts{{"check_balance", 40}, {"read_long", 0}, {"transfer_simple", 0}};
  std::map<std::string, FailureCounts> failures;
  failures["transfer_simple"][static_cast<size_t>(FailureClass::kUnavailable)] = 3;
  failures["read_long"] = {};  // listed, but nothing counted
  const auto inFlight = InFlight(counts, failures);
  EXPECT_EQ(inFlight, (std::set<std::string, std::less<>>{"read_long"}));
  EXPECT_EQ(RateLines(counts, 10s, inFlight),
            (std::vector<std::string>{"TPS check_balance: 4.00", "TPS read_long: 0.00 (in flight)",
                                      "TPS transfer_simple: 0.00"}));
  const std::map<std::string, std::optional<LatencyStats>> stats = {
      {"check_balance", LatencyStats{0.5, 1.49, 2.851, 20.44}},
      {"read_long", std::nullopt},
      {"transfer_simple", std::nullopt},
  };
  EXPECT_EQ(LatencyLines(stats, inFlight),
            (std::vector<std::string>{"Latency check_balance: p50 0.50ms, p95 1.49ms, p99 2.85ms, max 20.4ms",
                                      "Latency read_long: in flight (no round ended in this period)",
                                      "Latency transfer_simple: no round succeeded"}));
}

TEST(Reporter, RefusalLinesOnlyForPluginsThatWereRefused) {
  EXPECT_EQ(RefusalLines({{"read_too_old_snapshot", 1900}, {"check_balance", 0}, {"flashback_query", 3}}),
            (std::vector<std::string>{"Refused flashback_query: 3 (expected: moments beyond the server's history)",
                                      "Refused read_too_old_snapshot: 1900 (expected: moments beyond the server's "
                                      "history)"}));
  Metrics m;
  const context::Context ctx = WithStats(context::Context(), m.Register("read_snapshot").AddShard());
  m.Register("check_balance").AddShard();
  CountRefusal(ctx);
  CountRefusal(ctx);
  CountRefusal(context::Context());  // a context without a counter counts nowhere
  const auto totals = m.Totals();
  EXPECT_EQ(totals.at("read_snapshot").refused, 2u);
  EXPECT_EQ(totals.at("check_balance").refused, 0u);
  EXPECT_EQ(totals.at("read_snapshot").Rounds(), 0u) << "refusals are not rounds";
}

TEST(Reporter, FailureLinesPerPeriodAndForTheWholeRun) {
  Metrics m;
  StatsShard* simple = m.Register("transfer_simple").AddShard();
  m.Register("check_balance").AddShard();
  StatsShard* replica = m.Register("replica_read").AddShard();
  for (int i = 0; i < 3; i++) simple->CountFailure(FailureClass::kAborted);
  simple->CountFailure(FailureClass::kIndeterminate);
  replica->CountFailure(FailureClass::kUnavailable);
  const auto first = m.Totals();
  EXPECT_EQ(FailureLines(FailuresOf(first), "Failures"),
            (std::vector<std::string>{"Failures replica_read: unavailable 1",
                                      "Failures transfer_simple: aborted 3, indeterminate 1"}));
  simple->CountFailure(FailureClass::kUnavailable);
  std::map<std::string, PluginTotals> period;
  for (const auto& [name, t] : m.Totals()) period[name] = t.Since(first.at(name));
  EXPECT_EQ(FailureLines(FailuresOf(period), "Failures"),
            (std::vector<std::string>{"Failures transfer_simple: unavailable 1"}))
      << "a period's counts start over";
  EXPECT_EQ(FailureLines(FailuresOf(m.Totals()), "Failures in total"),
            (std::vector<std::string>{"Failures in total replica_read: unavailable 1",
                                      "Failures in total transfer_simple: aborted 3, unavailable 1, indeterminate 1"}));
}

TEST(Reporter, LatencyLinesInUnitsPeopleRead) {
  const std::map<std::string, std::optional<LatencyStats>> stats = {
      {"check_balance", LatencyStats{0.5, 1.49, 2.851, 20.44}},
      {"read_long", LatencyStats{4000, 4100, 4200, 4213}},
      {"transfer_basic", std::nullopt},
  };
  EXPECT_EQ(LatencyLines(stats), (std::vector<std::string>{
                                     "Latency check_balance: p50 0.50ms, p95 1.49ms, p99 2.85ms, max 20.4ms",
                                     "Latency read_long: p50 4.00s, p95 4.10s, p99 4.20s, max 4.21s",
                                     "Latency transfer_basic: no round succeeded",
                                 }));
}

// The reporter on a thread of its own, on a manual clock, into a captured log. Stop, or the end of
// the case however it ends, cancels it and waits for it.
struct ReporterOnClock {
  ReporterOnClock() {
    auto [c, k] = context::WithCancel(WithClock(context::Context(), clock));
    ctx = c;
    cancel = k;
  }
  ~ReporterOnClock() { Stop(); }
  void Start(Metrics& m, std::chrono::nanoseconds period, ReportSinks sinks = {}) {
    reporter = std::thread([this, &m, period, sinks] { Report(ctx, m, out.Logger(), period, sinks); });
    ASSERT_TRUE(clock->AwaitSleepers(1)) << "the reporter took its starting point";
  }
  void Stop() {
    cancel();
    if (reporter.joinable()) reporter.join();
  }

  testsupport::LogCapture out;
  std::shared_ptr<testsupport::ManualClock> clock = std::make_shared<testsupport::ManualClock>();
  context::Context ctx;
  context::CancelFunc cancel;
  std::thread reporter;
};

TEST(Reporter, EachPeriodTellsTheLatencyOfItsOwnRoundsAndKeepsThePeriodForTheReport) {
  Metrics m;
  StatsShard* h = m.Register("transfer_basic").AddShard();
  for (int i = 0; i < 50; i++) h->CountRound(100ms);  // before the reporter starts: in no period
  RunRecord record;
  std::atomic<int> written{0};
  ReporterOnClock r;
  auto& clock = r.clock;
  // Asleep, the reporter has taken its starting point: a first period without rounds, then one
  // with ten.
  ASSERT_NO_FATAL_FAILURE(r.Start(m, 50ms, {&record, clock->Now(), [&written] { written++; }}));
  clock->Advance(50ms);
  ASSERT_TRUE(clock->AwaitSleepers(1));
  for (int i = 0; i < 10; i++) h->CountRound(2ms);
  clock->Advance(50ms);
  ASSERT_TRUE(clock->AwaitSleepers(1));
  r.Stop();
  const testsupport::LogCapture& out = r.out;
  EXPECT_EQ(out.Count("Latency transfer_basic: p50 2.0"), 1u) << "the 100 ms rounds came before the first period";
  EXPECT_EQ(out.Count("Latency transfer_basic: in flight"), 1u) << "no round ended in the first period";
  const std::vector<Period> series = record.Series();
  ASSERT_EQ(series.size(), 2u);
  EXPECT_EQ(written.load(), 2);
  EXPECT_EQ(series[0].plugins.at("transfer_basic").rounds, 0u);
  const PluginFigures& f = series[1].plugins.at("transfer_basic");
  EXPECT_EQ(f.rounds, 10u);
  EXPECT_DOUBLE_EQ(f.rate, 200);
  ASSERT_TRUE(f.latency.has_value());
  EXPECT_NEAR(f.latency->p99, 2.0, 0.1);
  EXPECT_DOUBLE_EQ(series[0].start, 0);
  EXPECT_DOUBLE_EQ(series[0].end, 0.05);
  EXPECT_DOUBLE_EQ(series[1].start, 0.05);
  EXPECT_DOUBLE_EQ(series[1].end, 0.1);
}

TEST(Reporter, ReportsEveryNameEachPeriodAndStopsOnCancel) {
  Metrics m;
  StatsShard* basic = m.Register("transfer_basic").AddShard();
  m.Register("check_balance").AddShard();
  ReporterOnClock r;
  auto& clock = r.clock;
  const testsupport::LogCapture& out = r.out;
  ASSERT_NO_FATAL_FAILURE(r.Start(m, 30ms));
  for (int i = 0; i < 10; i++) basic->CountRound(1ms);
  for (int i = 0; i < 3; i++) {
    clock->Advance(30ms);
    ASSERT_TRUE(clock->AwaitSleepers(1));
  }
  r.Stop();
  EXPECT_EQ(out.Count("TPS check_balance: 0.00"), 3u);
  // Every round is reported exactly once: only the first report carries the 10 rounds.
  EXPECT_EQ(out.Count("TPS transfer_basic: 333.33"), 1u);
  EXPECT_EQ(out.Count("TPS transfer_basic: 0.00"), 2u);
  // check_balance sorts first in each report (the latency lines follow the rate lines).
  const std::vector<std::string> rates = out.Matching("TPS ");
  ASSERT_EQ(rates.size(), 6u);
  for (size_t i = 0; i + 1 < rates.size(); i += 2) {
    EXPECT_NE(rates[i].find("TPS check_balance"), std::string::npos) << rates[i];
  }
}

// A report that falls behind (a loaded machine, a stopped process) covers the whole time since
// the previous one and drops the missed ticks.
TEST(Reporter, ALateReportCoversTheWholeSpanOnce) {
  Metrics m;
  StatsShard* basic = m.Register("transfer_basic").AddShard();
  ReporterOnClock r;
  auto& clock = r.clock;
  const testsupport::LogCapture& out = r.out;
  ASSERT_NO_FATAL_FAILURE(r.Start(m, 10ms));
  for (int i = 0; i < 10; i++) basic->CountRound(1ms);
  clock->Advance(45ms);
  ASSERT_TRUE(clock->AwaitSleepers(1));
  clock->Advance(5ms);  // the next tick is at 50 ms, not at 20
  ASSERT_TRUE(clock->AwaitSleepers(1));
  r.Stop();
  EXPECT_EQ(out.Count("TPS transfer_basic: 222.22"), 1u);
  EXPECT_EQ(out.Count("TPS transfer_basic: 0.00"), 1u);
}

TEST(Reporter, NothingRegisteredWritesNothing) {
  Metrics m;
  ReporterOnClock r;
  auto& clock = r.clock;
  const testsupport::LogCapture& out = r.out;
  ASSERT_NO_FATAL_FAILURE(r.Start(m, 5ms));
  for (int i = 0; i < 8; i++) {
    if (i > 0) {
      ASSERT_TRUE(clock->AwaitSleepers(1));
    }
    clock->Advance(5ms);
  }
  ASSERT_TRUE(clock->AwaitSleepers(1));
  r.Stop();
  EXPECT_EQ(out.Count(""), 0u);
}

}  // namespace
}  // namespace transfer
