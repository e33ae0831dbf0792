// The flashback checks wait before their first read; a run that ends meanwhile must not wait with
// them: the round returns the context's error soon after the cancellation, having read nothing.
#include <gtest/gtest.h>

#include <thread>

#include "pkg/transfer/check_plugins.h"
#include "tests/unit/check/fixture.h"

using namespace std::chrono_literals;

namespace transfer {
namespace {

struct FlashbackPause : testing::PluginFixture {};

TEST_F(FlashbackPause, AWaitForTheFirstReadEndsWithTheRun) {
  conf->flashback_query.max_seconds = 20;
  struct Case {
    std::string name;
    std::function<std::unique_ptr<Plugin>(basePlugin)> make;
  };
  const Case cases[] = {
      {"flashback_query", [](basePlugin b) { return std::make_unique<CheckFlashbackPlugin>(std::move(b)); }},
      {"flashback_session_hint",
       [](basePlugin b) { return std::make_unique<CheckFlashbackSessionHintPlugin>(std::move(b)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server->ClearStatements();
    auto plugin = c.make(p);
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
