// The background plugins wait an interval each round; a run that ends meanwhile must not wait with
// them: the round returns the context's error soon after the cancellation, having sent nothing.
#include <gtest/gtest.h>

#include <thread>

#include "pkg/transfer/background.h"
#include "tests/unit/replica/plugin_fixture.h"

using namespace std::chrono_literals;

namespace transfer {
namespace {

TEST(BackgroundPause, AnIntervalEndsWithTheRun) {
  struct Case {
    std::string name;
    std::function<std::unique_ptr<Plugin>(basePlugin)> make;
  };
  const Case cases[] = {
      {"run_evict", [](basePlugin b) { return std::make_unique<EvictPlugin>(std::move(b), 20s); }},
      {"run_purge", [](basePlugin b) { return std::make_unique<PurgePlugin>(std::move(b), 20s); }},
      {"heartbeat", [](basePlugin b) { return std::make_unique<HeartbeatPlugin>(std::move(b), 20s); }},
      {"ssot_gc", [](basePlugin b) { return std::make_unique<SsotGcPlugin>(std::move(b), 20s); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    plugintest::World w;
    auto plugin = c.make(w.Base());
    EXPECT_TRUE(plugin->Background());
    auto [cctx, cancel] = context::WithCancel(w.ctx);
    const auto start = std::chrono::steady_clock::now();
    std::thread stopper([cancel = cancel] {
      std::this_thread::sleep_for(50ms);
      cancel();
    });
    const errors::Error err = plugin->Round(cctx, w.traceId);
    const auto took = std::chrono::steady_clock::now() - start;
    stopper.join();
    EXPECT_TRUE(errors::Is(err, context::Canceled())) << err.Message();
    EXPECT_LT(took, 2s) << "the round waited out its interval";
    EXPECT_TRUE(w.primary->Texts().empty());
    w.ExpectNothingInUse();
  }
}

}  // namespace
}  // namespace transfer
