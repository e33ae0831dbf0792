// The one thread that takes the stop signals: each is counted in order and handed to the handler
// at once, a wait sees a signal that came before it, and a wait ends with its context or time. The
// signals are real ones sent to this process, which blocks them first as main does.
#include "cmd/transfer/stop_signals.h"

#include <signal.h>
#include <unistd.h>

#include <future>
#include <mutex>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/eventually.h"

using namespace std::chrono_literals;

namespace cmd {
namespace {

using Clock = std::chrono::steady_clock;

class StopSignalsTest : public testing::Test {
 protected:
  // Before any thread of the case: a thread that left them unblocked would die of them.
  void SetUp() override { BlockStopSignals(); }
  // To the process, not a thread: whichever thread waits for it takes it.
  static void Send(int sig) { ASSERT_EQ(::kill(::getpid(), sig), 0); }
};

TEST_F(StopSignalsTest, SignalsAreCountedInOrderAndAWaitSeesOneThatCameBefore) {
  StopSignals signals;
  Send(SIGHUP);
  EXPECT_EQ(signals.Wait(1, context::Context(), Clock::now() + 10s), SIGHUP);
  Send(SIGTERM);
  EXPECT_EQ(signals.Wait(2, context::Context(), Clock::now() + 10s), SIGTERM);
  EXPECT_EQ(signals.Count(), 2);
  // Asked again later, the first is still there, at once.
  const auto start = Clock::now();
  EXPECT_EQ(signals.Wait(1, context::Context(), Clock::now() + 10s), SIGHUP);
  EXPECT_LT(Clock::now() - start, 1s);
}

// Main blocks the signals long before it has a handler for them: one that came meanwhile must still
// reach the start-up's handler, or start-up would carry on as if it had not come.
// The destructor wakes its thread with a signal of the stop set queued to that thread alone: it is
// never a stop, neither for that watcher nor for the next, and a real one after it still counts.
TEST_F(StopSignalsTest, TheWakeUpAtTheEndIsNoStop) {
  for (int i = 0; i < 20; ++i) {
    StopSignals ended;
  }
  StopSignals signals;
  Send(SIGINT);
  EXPECT_EQ(signals.Wait(1, context::Context(), Clock::now() + 10s), SIGINT);
  // Anything left over from the ended watchers would have come first, or come now.
  EXPECT_EQ(signals.Wait(2, context::Context(), Clock::now() + 300ms), 0);
  EXPECT_EQ(signals.Count(), 1);
}

TEST_F(StopSignalsTest, ASignalThatCameBeforeTheThreadMeetsItsFirstHandler) {
  Send(SIGTERM);
  std::promise<std::pair<int, int>> got;
  StopSignals signals([&](int sig, int count) { got.set_value({sig, count}); });
  auto handled = got.get_future();
  ASSERT_EQ(handled.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(handled.get(), std::make_pair(SIGTERM, 1));
}

TEST_F(StopSignalsTest, AWaitEndsWithItsTimeOrItsContext) {
  StopSignals signals;
  auto start = Clock::now();
  EXPECT_EQ(signals.Wait(1, context::Context(), start + 50ms), 0);
  EXPECT_GE(Clock::now() - start, 50ms);

  auto [ctx, cancel] = context::WithCancel(context::Context());
  start = Clock::now();
  auto waiting = std::async(std::launch::async, [&, ctx = ctx] { return signals.Wait(1, ctx); });
  std::this_thread::sleep_for(50ms);
  cancel();
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready) << "the wait did not see its context cancelled";
  EXPECT_EQ(waiting.get(), 0);
  // Already cancelled: no wait at all.
  EXPECT_EQ(signals.Wait(1, ctx), 0);
  EXPECT_EQ(signals.Count(), 0);
}

// The start-up's handler cancels the context that the main thread's call runs under; here a wait
// runs under it, which must end without the two locking each other out.
TEST_F(StopSignalsTest, TheHandlerRunsAtEachSignalWithItsCount) {
  StopSignals signals;
  std::mutex mu;
  std::vector<std::pair<int, int>> seen;
  auto [ctx, cancel] = context::WithCancel(context::Context());
  signals.OnSignal([&, cancel = cancel](int sig, int count) {
    {
      std::lock_guard lock(mu);
      seen.emplace_back(sig, count);
    }
    cancel();
  });
  auto waiting = std::async(std::launch::async, [&, ctx = ctx] { return signals.Wait(3, ctx); });
  Send(SIGINT);
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready) << "the handler did not end the wait";
  EXPECT_EQ(waiting.get(), 0);
  Send(SIGTERM);
  // The handler runs just after a wait is woken: wait for it as well.
  ASSERT_TRUE(testsupport::Eventually([&] {
    std::lock_guard lock(mu);
    return seen.size() == 2;
  }));
  signals.OnSignal(nullptr);
  std::lock_guard lock(mu);
  EXPECT_EQ(seen, (std::vector<std::pair<int, int>>{{SIGINT, 1}, {SIGTERM, 2}}));
}

}  // namespace
}  // namespace cmd
