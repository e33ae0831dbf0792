// The background plugins wait an interval each round; a run that ends meanwhile must not wait with
// them: the round returns the context's error soon after the cancellation, having sent nothing.
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "pkg/transfer/core/clock.h"
#include "pkg/transfer/run/catalogue.h"
#include "tests/support/manual_clock.h"
#include "tests/support/plugin_world.h"

using namespace std::chrono_literals;

namespace transfer {
namespace {

TEST(BackgroundPause, AnIntervalEndsWithTheRun) {
  for (std::string_view name : {"run_evict", "run_purge", "heartbeat", "ssot_gc"}) {
    SCOPED_TRACE(name);
    plugintest::World w;
    w.conf->run_evict.interval = w.conf->run_purge.interval = w.conf->heartbeat.interval = 20s;
    auto plugin = w.Make(name);
    EXPECT_TRUE(plugin->Background());
    // Time stands still: the round can only come back because the run ended.
    auto clock = std::make_shared<testsupport::ManualClock>();
    auto [cctx, cancel] = context::WithCancel(WithClock(w.ctx, clock));
    std::thread stopper([&clock, cancel = cancel] {
      EXPECT_TRUE(clock->AwaitSleepers(1));
      cancel();
    });
    const errors::Error err = plugin->Round(cctx, w.traceId);
    stopper.join();
    EXPECT_TRUE(errors::Is(err, context::Canceled())) << err.Message();
    EXPECT_EQ(clock->Now(), testsupport::ManualClock::kStart);
    EXPECT_TRUE(w.primary->Texts().empty());
    w.ExpectNothingInUse();
  }
}

}  // namespace
}  // namespace transfer
