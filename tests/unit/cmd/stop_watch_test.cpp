// A run's duration and its grace, passed on a manual clock: the stop comes when the duration has
// passed and not before, the rounds in flight get their grace, and a run without a duration waits
// for a signal however long it runs.
#include "cmd/transfer/stop_watch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "tests/support/log_capture.h"
#include "tests/support/manual_clock.h"

using namespace std::chrono_literals;

namespace cmd {
namespace {

// Before any thread of the case, the stop watcher's included: a thread that left them unblocked
// would die of them.
struct Blocked {
  Blocked() { BlockStopSignals(); }
};

class StopWatchTest : public testing::Test {
 protected:
  ~StopWatchTest() override {
    run.second();
    if (watch.joinable()) watch.join();
  }

  // The stop watch on its own thread, over a run that began now on the manual clock.
  void Start(std::chrono::nanoseconds duration) {
    const auto until = StopAt(clock->Now(), duration);
    watch = std::jthread([this, until] {
      StopWhenAsked(ended, until, act, logs.Logger(), signals, state);
      returned = true;
    });
  }

  Blocked blocked;
  std::shared_ptr<testsupport::ManualClock> clock = std::make_shared<testsupport::ManualClock>();
  std::pair<context::Context, context::CancelFunc> run =
      context::WithCancel(transfer::WithClock(context::Context(), clock));
  const context::Context& ended = run.first;
  std::atomic<int> stops{0}, cuts{0};
  StopActions act{[this] { stops++; }, [this] { cuts++; }, [](int) { FAIL() << "no second signal was sent"; }};
  testsupport::LogCapture logs;
  StopSignals signals;
  StopState state;
  std::atomic<bool> returned{false};
  std::jthread watch;
};

TEST_F(StopWatchTest, TheDurationStopsTheRunThenTheGraceCutsItShort) {
  Start(20s);
  ASSERT_TRUE(clock->AwaitSleepers(1));
  clock->Advance(20s - 1ns);
  ASSERT_TRUE(clock->AwaitSleepers(1));  // still waiting for the last nanosecond
  EXPECT_EQ(stops.load(), 0);
  EXPECT_FALSE(state.requested.load());

  clock->Advance(1ns);
  // Now the grace of the rounds in flight, on the same clock.
  ASSERT_TRUE(clock->AwaitSleepers(1));
  EXPECT_EQ(stops.load(), 1);
  EXPECT_TRUE(state.requested.load());
  EXPECT_EQ(state.signal.load(), 0);
  EXPECT_EQ(logs.Count("Duration reached: finishing the rounds in flight."), 1u);
  clock->Advance(kStopGrace - 1ns);
  ASSERT_TRUE(clock->AwaitSleepers(1));
  EXPECT_EQ(cuts.load(), 0);

  clock->Advance(1ns);
  watch.join();
  EXPECT_EQ(cuts.load(), 1);
  EXPECT_EQ(state.atOnce.load(), 0);
  EXPECT_EQ(logs.Count("Rounds in flight did not finish in time"), 1u);
}

TEST_F(StopWatchTest, ARunThatEndsWithinItsGraceIsNotCutShort) {
  Start(5s);
  ASSERT_TRUE(clock->AwaitSleepers(1));
  clock->Advance(5s);
  ASSERT_TRUE(clock->AwaitSleepers(1));
  EXPECT_EQ(stops.load(), 1);
  run.second();  // the rounds returned
  watch.join();
  EXPECT_EQ(cuts.load(), 0);
  EXPECT_EQ(logs.Count("cutting them short"), 0u);
}

TEST_F(StopWatchTest, WithoutADurationOnlyASignalStops) {
  EXPECT_FALSE(StopAt(clock->Now(), 0s).has_value());
  EXPECT_FALSE(StopAt(clock->Now(), -1s).has_value());
  // Too long for the clock to reach: no end rather than one long past.
  EXPECT_FALSE(StopAt(clock->Now(), std::chrono::nanoseconds::max()).has_value());
  Start(0s);
  // Nothing sleeps on the clock: a year passing changes nothing.
  clock->Advance(24h * 365);
  EXPECT_FALSE(clock->AwaitSleepers(1, 50ms));
  EXPECT_EQ(stops.load(), 0);
  EXPECT_FALSE(returned.load());
  run.second();
  watch.join();
  EXPECT_EQ(stops.load(), 0);
  EXPECT_FALSE(state.requested.load());
}

}  // namespace
}  // namespace cmd
