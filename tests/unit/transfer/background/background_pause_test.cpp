// The background plugins wait an interval each round; a run that ends meanwhile must not wait with
// them: the round returns the context's error soon after the cancellation, having sent nothing.
#include <gtest/gtest.h>

#include <thread>

#include "pkg/transfer/run/catalogue.h"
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
