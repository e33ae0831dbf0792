// The flashback checks wait before their first read; a run that ends meanwhile must not wait with
// them: the round returns the context's error soon after the cancellation, having read nothing.
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "pkg/transfer/core/clock.h"
#include "pkg/transfer/run/catalogue.h"
#include "tests/support/manual_clock.h"
#include "tests/unit/transfer/checks/fixture.h"

using namespace std::chrono_literals;

namespace transfer {
namespace {

struct FlashbackPause : checkstest::PluginFixture {};

TEST_F(FlashbackPause, AWaitForTheFirstReadEndsWithTheRun) {
  conf->flashback_query.max_seconds = 20;
  for (std::string_view name : {"flashback_query", "flashback_session_hint"}) {
    SCOPED_TRACE(name);
    server->ClearStatements();
    auto plugin = NewPlugin(name, p);
    // Time stands still: the round can only come back because the run ended.
    auto clock = std::make_shared<testsupport::ManualClock>();
    auto [cctx, cancel] = context::WithCancel(WithClock(ctx, clock));
    std::thread stopper([&clock, cancel = cancel] {
      EXPECT_TRUE(clock->AwaitSleepers(1));
      cancel();
    });
    const errors::Error err = plugin->Round(cctx, "t");
    stopper.join();
    EXPECT_TRUE(errors::Is(err, context::Canceled())) << err.Message();
    EXPECT_EQ(clock->Now(), testsupport::ManualClock::kStart);
    EXPECT_TRUE(server->Texts().empty());
  }
}

}  // namespace
}  // namespace transfer
