#include "pkg/transfer/run/stall_watch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "pkg/logutils/ctx.h"
#include "pkg/transfer/core/config.h"
#include "tests/support/eventually.h"
#include "tests/support/log_capture.h"
#include "tests/support/manual_clock.h"
#include "tests/unit/transfer/run/stuck_plugin.h"

using namespace std::chrono_literals;

namespace transfer {
namespace {

using Clock = std::chrono::steady_clock;

WorkerProgress Worker(std::string_view plugin, Clock::time_point start, std::string what) {
  return {plugin, 3, 3, start, {std::move(what), start}};
}

TEST(StallWatch, DescribesOnlyWorkersWaitingLongerThanTheQuietSpan) {
  const Clock::time_point now = Clock::now();
  const std::vector<WorkerProgress> workers = {
      Worker("transfer_basic", now - 41s, "XA PREPARE 'XID_1'"),
      Worker("transfer_basic", now - 35s, "connecting to the server"),
      Worker("transfer_basic", now - 31s, "XA PREPARE 'XID_1'"),
      Worker("transfer_basic", now - 2s, "XA START 'XID_9'"),          // waiting, but not long
      Worker("read_long", now - 300s, ""),                              // in a plain pause
      Worker("check_balance", now - 33s, "/*tid*/SELECT id, balance"),
      Worker("heartbeat", Clock::time_point(), "never started"),
  };
  EXPECT_EQ(DescribeStall(workers, now, 30s),
            "transfer_basic: 3 of 4 for 41s, on \"XA PREPARE 'XID_1'\" (2), \"connecting to the server\" (1); "
            "check_balance: 1 of 1 for 33s, on \"/*tid*/SELECT id, balance\" (1)");
  EXPECT_EQ(DescribeStall({Worker("read_long", now - 300s, "")}, now, 30s), "");
}

// A plugin that completes rounds without reaching the server (read_too_old_snapshot waiting for a
// refusal) says nothing about the server: it must not silence the warning.
TEST(StallWatch, WarnsOnceAStallPassesTheQuietSpanThenEveryRepeat) {
  Config conf;
  Metrics metrics;
  auto clock = std::make_shared<testsupport::ManualClock>();
  App app(conf, metrics, clock);
  app.Register(std::make_unique<runtest::StuckPlugin>("transfer_simple", "COMMIT"));
  app.Register(std::make_unique<runtest::IdlePlugin>("read_too_old_snapshot"));
  testsupport::LogCapture log;
  auto logger = log.Logger();
  auto [ctx, cancel] = context::WithCancel(WithClock(context::Context(), clock));
  std::thread runner([&, c = ctx] { (void)app.Run(c); });
  std::thread watch([&, c = ctx] { WatchStalls(c, app, logger, 50ms, 100ms, 5ms); });
  // Time stands still until the stuck round waits; then it moves only while the watch and the idle
  // plugin sleep: warnings at 50, 150 and 250 ms.
  ASSERT_TRUE(testsupport::Eventually([&] { return !app.Progress()[0].activity.what.empty(); }));
  const auto start = clock->Now();
  EXPECT_TRUE(clock->StepUntil([&] { return clock->Now() - start >= 330ms; }, 2));
  cancel();
  watch.join();
  runner.join();
  const auto lines = log.Lines();
  EXPECT_EQ(lines.size(), 3u) << "one warning, then one per repeat";
  for (const std::string& l : lines) {
    EXPECT_THAT(l, testing::HasSubstr("\tWARN\t"));
    EXPECT_THAT(l, testing::HasSubstr("No round of any plugin has completed for "));
    EXPECT_THAT(l, testing::HasSubstr("transfer_simple: 1 of 1 for "));
    EXPECT_THAT(l, testing::HasSubstr("on \\\"COMMIT\\\" (1)"));
    EXPECT_EQ(std::count(l.begin(), l.end(), '\n'), 1) << "no stack trace: " << l;
  }
}

}  // namespace
}  // namespace transfer
