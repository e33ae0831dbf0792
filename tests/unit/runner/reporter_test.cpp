#include "pkg/transfer/reporter.h"

#include <gtest/gtest.h>

#include <mutex>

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

TEST(Reporter, RefusalLinesOnlyForPluginsThatWereRefused) {
  EXPECT_EQ(RefusalLines({{"read_too_old_snapshot", 1900}, {"check_balance", 0}, {"flashback_query", 3}}),
            (std::vector<std::string>{"Refused flashback_query: 3 (expected: moments beyond the server's history)",
                                      "Refused read_too_old_snapshot: 1900 (expected: moments beyond the server's "
                                      "history)"}));
  Metrics m;
  m.Register("read_snapshot");
  m.Register("check_balance");
  const context::Context ctx = WithRefusalCounter(context::Context(), m.FindRefusals("read_snapshot"));
  CountRefusal(ctx);
  CountRefusal(ctx);
  CountRefusal(context::Context());  // a context without a counter counts nowhere
  EXPECT_EQ(m.CopyAndResetRefusals(), (std::map<std::string, uint64_t>{{"read_snapshot", 2}}));
  EXPECT_TRUE(m.CopyAndResetRefusals().empty());
  EXPECT_EQ(m.CopyAndReset().at("read_snapshot"), 0u) << "refusals are not rounds";
}

TEST(Reporter, FailureLinesPerPeriodAndForTheWholeRun) {
  Metrics m;
  m.Register("transfer_simple");
  m.Register("check_balance");
  m.Register("replica_read");
  for (int i = 0; i < 3; i++) m.CountFailure("transfer_simple", FailureClass::kAborted);
  m.CountFailure("transfer_simple", FailureClass::kIndeterminate);
  m.CountFailure("replica_read", FailureClass::kUnavailable);
  m.CountFailure("not_registered", FailureClass::kUnavailable);
  EXPECT_EQ(FailureLines(m.CopyAndResetFailures(), "Failures"),
            (std::vector<std::string>{"Failures replica_read: unavailable 1",
                                      "Failures transfer_simple: aborted 3, indeterminate 1"}));
  EXPECT_TRUE(m.CopyAndResetFailures().empty()) << "a period's counts start over";
  m.CountFailure("transfer_simple", FailureClass::kUnavailable);
  EXPECT_EQ(FailureLines(m.FailureTotals(), "Failures in total"),
            (std::vector<std::string>{"Failures in total replica_read: unavailable 1",
                                      "Failures in total transfer_simple: aborted 3, unavailable 1, indeterminate 1"}));
}

struct Captured {
  std::mutex mu;
  std::vector<std::string> lines;
  logging::Logger Logger() {
    return logging::Logger::Development([this](std::string_view l) {
      std::lock_guard lk(mu);
      lines.emplace_back(l);
    });
  }
  size_t Count(std::string_view needle) {
    std::lock_guard lk(mu);
    size_t n = 0;
    for (auto& l : lines) n += l.find(needle) != std::string::npos;
    return n;
  }
};

TEST(Reporter, ReportsEveryNameEachPeriodAndStopsOnCancel) {
  Metrics m;
  m.Register("transfer_basic");
  m.Register("check_balance");
  Captured out;
  auto [ctx, cancel] = context::WithCancel(context::Context());
  std::thread reporter([&, c = ctx] { Report(c, m, out.Logger(), 30ms); });
  for (int i = 0; i < 10; i++) m.Record("transfer_basic");
  while (out.Count("TPS transfer_basic") < 3) std::this_thread::sleep_for(5ms);
  cancel();
  reporter.join();
  size_t after = out.Count("TPS ");
  std::this_thread::sleep_for(80ms);
  EXPECT_EQ(out.Count("TPS "), after) << "no line after cancellation";
  EXPECT_GE(out.Count("TPS check_balance: 0.00"), 3u);
  // Every round is reported exactly once: only one report carries the 10 rounds.
  EXPECT_EQ(out.Count("TPS transfer_basic: 0.00"), out.Count("TPS transfer_basic") - 1);
  // check_balance sorts first in each report (the latency lines follow the rate lines).
  std::lock_guard lk(out.mu);
  std::vector<std::string> rates;
  for (const std::string& line : out.lines) {
    if (line.find("TPS ") != std::string::npos) rates.push_back(line);
  }
  for (size_t i = 0; i + 1 < rates.size(); i += 2) {
    EXPECT_NE(rates[i].find("TPS check_balance"), std::string::npos) << rates[i];
  }
}

TEST(Reporter, NothingRegisteredWritesNothing) {
  Metrics m;
  Captured out;
  auto [ctx, cancel] = context::WithCancel(context::Context());
  std::thread reporter([&, c = ctx] { Report(c, m, out.Logger(), 5ms); });
  std::this_thread::sleep_for(40ms);
  cancel();
  reporter.join();
  EXPECT_EQ(out.Count(""), 0u);
}

}  // namespace
}  // namespace transfer
