// The flashback checks wait before their first read; a run that ends meanwhile must not wait with
// them: the round returns the context's error soon after the cancellation, having read nothing.
#include <gtest/gtest.h>

#include <thread>

#include "pkg/transfer/run/catalogue.h"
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
    auto [cctx, cancel] = context::WithCancel(ctx);
    const auto start = std::chrono::steady_clock::now();
    std::thread stopper([cancel = cancel] {
      std::this_thread::sleep_for(50ms);
      cancel();
    });
    const errors::Error err = plugin->Round(cctx, "t");
    const auto took = std::chrono::steady_clock::now() - start;
    stopper.join();
    EXPECT_TRUE(errors::Is(err, context::Canceled())) << err.Message();
    EXPECT_LT(took, 2s) << "the round waited out its pause";
    EXPECT_TRUE(server->Texts().empty());
  }
}

}  // namespace
}  // namespace transfer
