// The orderly stop of a run: transfers in flight finish, reads and pauses are cut, nothing counts
// as a failure, and an inconsistency found meanwhile still ends the run as one.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "pkg/transfer/core/config.h"
#include "pkg/transfer/core/pause.h"
#include "pkg/transfer/failure/err.h"
#include "pkg/transfer/run/app.h"
#include "tests/support/eventually.h"

using namespace std::chrono_literals;

namespace transfer {
namespace {

using Clock = std::chrono::steady_clock;

// A round that takes `busy` (ignoring cancellation, like a statement the server answers late) and
// then pauses `pause` the way the checks do.
class SlowPlugin : public Plugin {
 public:
  SlowPlugin(std::string name, bool money, std::chrono::milliseconds busy, std::chrono::milliseconds pause,
             errors::Error onCut = {})
      : name_(std::move(name)), money_(money), busy_(busy), pause_(pause), onCut_(std::move(onCut)) {}
  std::string_view Name() const override { return name_; }
  bool MovesMoney() const override { return money_; }
  errors::Error Round(const context::Context& ctx, const std::string&) override {
    started++;
    std::this_thread::sleep_for(busy_);
    if (!Pause(ctx, pause_)) {
      cut++;
      return onCut_ ? onCut_ : ctx.Err();
    }
    finished++;
    return {};
  }
  std::atomic<int> started{0}, finished{0}, cut{0};

 private:
  std::string name_;
  bool money_;
  std::chrono::milliseconds busy_, pause_;
  errors::Error onCut_;
};

struct Bench {
  Config conf;
  Metrics metrics;
  App app{conf, metrics};

  // Registers a SlowPlugin and returns it; the runner owns it.
  SlowPlugin* Add(std::string name, bool money, std::chrono::milliseconds busy, std::chrono::milliseconds pause,
                  errors::Error onCut = {}) {
    auto p = std::make_unique<SlowPlugin>(std::move(name), money, busy, pause, std::move(onCut));
    SlowPlugin* raw = p.get();
    app.Register(std::move(p));
    return raw;
  }
};

TEST(Stop, TransfersInFlightFinishReadsAndPausesAreCutAndNothingCountsAsFailed) {
  Bench r;
  SlowPlugin* t = r.Add("transfer_simple", true, 300ms, 0ms);
  SlowPlugin* c = r.Add("check_balance", false, 0ms, 20s);
  errors::Error result = errors::New("not returned");
  std::thread runner([&] { result = r.app.Run(context::Context()); });
  testsupport::Eventually([&] { return t->started > 0 && c->started > 0; });
  std::this_thread::sleep_for(50ms);
  const auto stopped = Clock::now();
  r.app.Stop();
  runner.join();
  const auto took = Clock::now() - stopped;
  EXPECT_FALSE(result) << result.Message();
  // The transfer's round in flight ran to its end; no other began after the stop.
  EXPECT_EQ(t->finished.load(), t->started.load());
  EXPECT_EQ(t->cut.load(), 0);
  // The check's 20-second pause ended with the stop.
  EXPECT_EQ(c->cut.load(), 1);
  EXPECT_LT(took, 2s);
  EXPECT_TRUE(FailuresOf(r.metrics.Totals()).empty());
}

TEST(Stop, BeforeRunNoRoundStarts) {
  Bench r;
  SlowPlugin* raw = r.Add("transfer_simple", true, 0ms, 0ms);
  r.app.Stop();
  EXPECT_FALSE(r.app.Run(context::Context()));
  EXPECT_EQ(raw->started.load(), 0);
}

TEST(Stop, AnInconsistencyFoundWhileStoppingStillEndsTheRunAsOne) {
  Bench r;
  SlowPlugin* c = r.Add("check_balance", false, 0ms, 20s, NewInconsistency("torn"));
  errors::Error result;
  std::thread runner([&] { result = r.app.Run(context::Context()); });
  testsupport::Eventually([&] { return c->started > 0; });
  r.app.Stop();
  runner.join();
  EXPECT_TRUE(IsInconsistency(result)) << result.Message();
}

TEST(Stop, AFailureElsewhereEndsALongPauseAtOnce) {
  Bench r;
  r.Add("flashback_query", false, 0ms, 20s);
  r.Add("check_balance", false, 50ms, 0ms, errors::Error());
  class Failing : public Plugin {
   public:
    std::string_view Name() const override { return "check_cdc"; }
    errors::Error Round(const context::Context&, const std::string&) override {
      std::this_thread::sleep_for(100ms);
      return NewInconsistency("downstream differs");
    }
  };
  r.app.Register(std::make_unique<Failing>());
  const auto start = Clock::now();
  errors::Error result = r.app.Run(context::Context());
  EXPECT_TRUE(IsInconsistency(result));
  EXPECT_LT(Clock::now() - start, 2s) << "the 20-second pause held the run";
}

TEST(Stop, EverySuccessfulRoundIsTimedIntoItsPluginsLatency) {
  Bench r;
  SlowPlugin* pa = r.Add("transfer_simple", true, 5ms, 0ms);
  SlowPlugin* pb = r.Add("transfer_simple", true, 5ms, 0ms);
  std::thread runner([&] { (void)r.app.Run(context::Context()); });
  std::this_thread::sleep_for(200ms);
  r.app.Stop();
  runner.join();
  const LatencyCounts lat = r.metrics.Totals().at("transfer_simple").latency;
  EXPECT_EQ(lat.count, static_cast<uint64_t>(pa->finished + pb->finished));
  // Both workers' shards add up; every round took at least its 5 ms.
  EXPECT_GE(*lat.QuantileMicros(0.01), 4900);
  EXPECT_GE(r.metrics.MaxMicros().at("transfer_simple"), 5000u);
}

}  // namespace
}  // namespace transfer
