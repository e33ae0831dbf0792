/*
 * Exercises contexts and the task group built on them. Cancellation flows from a context to those
 * derived from it, while value lookups go the other way, towards the root. OnCancel ties a
 * callback to a context for as long as the returned registration lives. TaskGroup runs tasks on
 * threads under one shared context: the first error cancels that context, and Wait returns this
 * error after the tasks have ended.
 */
#include "pkg/context/context.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>

using namespace std::chrono_literals;

namespace {

TEST(Context, BackgroundIsNeverDone) {
  auto ctx = context::Context::Background();
  EXPECT_FALSE(ctx.Done());
  EXPECT_FALSE(ctx.Err());
  // SleepFor returns true when the full time has passed and false when cancellation cut it short.
  EXPECT_TRUE(context::SleepFor(ctx, 1ms));
}

TEST(Context, CancelReachesChildrenNotParents) {
  auto [parent, cancelParent] = context::WithCancel(context::Context::Background());
  auto [child, cancelChild] = context::WithCancel(parent);
  // The address of cancelChild merely serves as a key. What matters is that a context made to
  // carry a value is cancelled along with the one it came from.
  auto value = context::WithValue(child, &cancelChild, std::make_shared<int>(7));
  cancelChild();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(value.Done());
  EXPECT_FALSE(parent.Done());
  EXPECT_TRUE(errors::Is(value.Err(), context::Canceled()));
  EXPECT_EQ(value.Err().Message(), "context canceled");

  auto [child2, cancel2] = context::WithCancel(parent);
  cancelParent();
  EXPECT_TRUE(child2.Done());
  // A child made from a cancelled parent starts cancelled.
  auto [late, cancelLate] = context::WithCancel(parent);
  EXPECT_TRUE(late.Done());
}

TEST(Context, ValuesFollowTheChain) {
  // Keys are told apart by address, so two constants with the same value 0 are different keys.
  static const int keyA = 0, keyB = 0;
  auto ctx = context::WithValue(context::Context::Background(), &keyA, std::make_shared<int>(1));
  auto [c2, cancel] = context::WithCancel(ctx);
  auto c3 = context::WithValue(c2, &keyB, std::make_shared<int>(2));
  // Sets keyA again further down the chain: a lookup from c4 meets 3 first, while c3 still sees 1.
  // ctx knows nothing of keyB, as lookups do not go down to derived contexts.
  auto c4 = context::WithValue(c3, &keyA, std::make_shared<int>(3));
  EXPECT_EQ(*std::static_pointer_cast<const int>(c3.Value(&keyA)), 1);
  EXPECT_EQ(*std::static_pointer_cast<const int>(c4.Value(&keyA)), 3);
  EXPECT_EQ(*std::static_pointer_cast<const int>(c4.Value(&keyB)), 2);
  EXPECT_EQ(ctx.Value(&keyB), nullptr);
}

TEST(Context, SleepEndsEarlyOnCancelFromAnotherThread) {
  auto [ctx, cancel] = context::WithCancel(context::Context::Background());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(context::SleepFor(ctx, 10s));
  // The cancel comes after about 20 ms; 5 s leaves room for a slow machine and is still well short
  // of the full 10 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  t.join();
}

TEST(Context, CallbacksRunOnceAndNotAfterRelease) {
  auto [ctx, cancel] = context::WithCancel(context::Context::Background());
  std::atomic<int> ran{0}, released{0};
  // The registration has to be kept in a variable, because destroying it removes the callback, as
  // happens to gone below.
  auto keep = ctx.OnCancel([&] { ran++; });
  {
    auto gone = ctx.OnCancel([&] { released++; });
  }
  cancel();
  cancel();
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(released.load(), 0);
  // Registering on a cancelled context runs at once.
  auto now = ctx.OnCancel([&] { ran++; });
  // One run from the first cancel and one from the late registration; the second cancel added
  // none.
  EXPECT_EQ(ran.load(), 2);
}

TEST(Context, ReleaseWaitsForARunningCallback) {
  auto [ctx, cancel] = context::WithCancel(context::Context::Background());
  std::atomic<bool> inside{false}, finished{false};
  auto reg = ctx.OnCancel([&] {
    inside = true;
    std::this_thread::sleep_for(50ms);
    finished = true;
  });
  std::thread t([c = cancel] { c(); });
  while (!inside) std::this_thread::yield();
  // The callback is still in its 50 ms sleep here. Reset must not return before it ends, since
  // callers may then destroy what the callback refers to.
  reg.Reset();
  EXPECT_TRUE(finished.load());
  t.join();
}

TEST(TaskGroup, FirstErrorCancelsTheOthersAndIsReturned) {
  context::TaskGroup g(context::Context::Background());
  errors::Error boom = errors::New("boom");
  std::atomic<int> stopped{0};
  // These four end with the cancellation error once boom has cancelled the context, yet Wait must
  // return boom. Their count shows that Wait also waits for the tasks that were interrupted.
  for (int i = 0; i < 4; i++) {
    g.Go([&](const context::Context& ctx) {
      context::SleepFor(ctx, 30s);
      stopped++;
      return ctx.Err();
    });
  }
  g.Go([&](const context::Context&) {
    std::this_thread::sleep_for(10ms);
    return boom;
  });
  errors::Error err = g.Wait();
  EXPECT_TRUE(errors::Is(err, boom)) << err.Message();
  EXPECT_EQ(stopped.load(), 4);
  EXPECT_TRUE(g.Ctx().Done());
}

TEST(TaskGroup, NoErrorWhenAllSucceed) {
  context::TaskGroup g(context::Context::Background());
  std::atomic<int> n{0};
  for (int i = 0; i < 8; i++) g.Go([&](const context::Context&) { n++; return errors::Error(); });
  EXPECT_FALSE(g.Wait());
  EXPECT_EQ(n.load(), 8);
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Sanitizers reserve terabytes of address space, so the limit below cannot be set under them.
// Runs in a child: 0 when the group failed with the thread error, the process surviving.
[[noreturn]] void StartThreadsBeyondTheAddressSpace() {
  // Room for a few thread stacks at most: a later thread cannot be created.
  size_t pages = 0;
  // The first number in statm is the virtual size of the process in pages, the quantity that
  // RLIMIT_AS limits. The new limit is that size plus 64 MiB.
  std::ifstream("/proc/self/statm") >> pages;
  const rlim_t limit = pages * 4096 + (64 << 20);
  const rlimit r{limit, limit};
  // Exit code 3 means that the limit could not be set, 4 that the group did not report the
  // expected error.
  if (::setrlimit(RLIMIT_AS, &r) != 0) std::_Exit(3);
  errors::Error err;
  {
    context::TaskGroup g(context::Context::Background());
    // Sleeping tasks hold on to their stacks, so memory runs out well before 256. The failed start
    // cancels the group, which ends this loop and wakes the sleepers.
    for (int i = 0; i < 256 && !g.Ctx().Done(); i++) {
      g.Go([](const context::Context& ctx) {
        context::SleepFor(ctx, 30s);
        return errors::Error();
      });
    }
    err = g.Wait();
  }
  // _Exit leaves without running static destructors or exit handlers, which belong to the parent
  // test process.
  std::_Exit(err && err.Message().starts_with("start a thread for task ") ? 0 : 4);
}

TEST(TaskGroupDeathTest, AThreadThatCannotStartFailsTheGroupInsteadOfTheProcess) {
  // The fast style forks and runs the statement directly in the child, so the lowered limit does
  // not touch the other tests.
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(StartThreadsBeyondTheAddressSpace(), ::testing::ExitedWithCode(0), "");
}
#endif

}  // namespace
