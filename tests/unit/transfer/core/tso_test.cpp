#include "pkg/transfer/core/tso.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/manual_clock.h"

namespace {

using transfer::IncTs;
using transfer::kPhysicalShift;
using transfer::kTsStep;

constexpr int64_t kValuesPerMilli = int64_t{1} << (kPhysicalShift - 6);  // 65,536 at step 64

int64_t WallMillis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// A wall clock that only moves when the test moves it, to any millisecond, back as well.
struct FakeClock {
  std::shared_ptr<testsupport::ManualClock> clock = std::make_shared<testsupport::ManualClock>();
  explicit FakeClock(int64_t start) { Set(start); }
  std::shared_ptr<const transfer::Clock> Fn() const { return clock; }
  void Set(int64_t ms) const {
    clock->SetWall(transfer::Clock::WallTime(std::chrono::milliseconds(ms)));
  }
};

constexpr int64_t kT = 1'700'000'000'000;  // an ordinary present-day millisecond

TEST(TSO, StartAndFirstValueFollowTheClock) {
  FakeClock clock(kT);
  auto tso = transfer::NewTSO(clock.Fn());
  EXPECT_EQ(tso->Start(), kT << kPhysicalShift);
  clock.Set(kT + 7);  // Start is fixed at construction
  EXPECT_EQ(tso->Start(), kT << kPhysicalShift);
  EXPECT_EQ(tso->Next(), ((kT + 7) << kPhysicalShift) + kTsStep);
}

TEST(TSO, RealClockFirstValueIsNowPlusOneStep) {
  const int64_t before = WallMillis();
  auto tso = transfer::NewTSO();
  const int64_t first = tso->Next();
  const int64_t after = WallMillis();
  EXPECT_GE(tso->Start(), before << kPhysicalShift);
  EXPECT_LE(tso->Start(), after << kPhysicalShift);
  EXPECT_GT(first, tso->Start());
  EXPECT_GE(first, (before << kPhysicalShift) + kTsStep);
  EXPECT_LE(first, (after << kPhysicalShift) + kTsStep);
  EXPECT_EQ(first % kTsStep, 0);
}

TEST(TSO, CallsInOneMillisecondDifferByOneStep) {
  FakeClock clock(kT);
  auto tso = transfer::NewTSO(clock.Fn());
  const int64_t a = tso->Next();
  const int64_t b = tso->Next();
  const int64_t c = tso->Next();
  EXPECT_EQ(b - a, kTsStep);
  EXPECT_EQ(c - b, kTsStep);
}

TEST(TSO, CatchesUpWhenTheClockMovesOn) {
  FakeClock clock(kT);
  auto tso = transfer::NewTSO(clock.Fn());
  tso->Next();
  tso->Next();
  clock.Set(kT + 5);
  EXPECT_EQ(tso->Next(), ((kT + 5) << kPhysicalShift) + kTsStep);
}

TEST(TSO, RunsAheadOfTheClockAfterAMillisecondsWorthOfValues) {
  FakeClock clock(kT);
  auto tso = transfer::NewTSO(clock.Fn());
  int64_t v = 0;
  for (int64_t i = 1; i < kValuesPerMilli; ++i) v = tso->Next();
  EXPECT_EQ(v >> kPhysicalShift, kT) << "value 65,535 still fits in the millisecond";
  v = tso->Next();
  EXPECT_EQ(v, (kT + 1) << kPhysicalShift) << "value 65,536 is the first of the next millisecond";
  v = tso->Next();
  EXPECT_EQ(v >> kPhysicalShift, kT + 1);
  EXPECT_EQ(v, ((kT + 1) << kPhysicalShift) + kTsStep);
  // When the wall clock reaches the millisecond it was borrowed from, values just go on.
  clock.Set(kT + 1);
  EXPECT_EQ(tso->Next(), v + kTsStep);
}

TEST(TSO, ClockSteppingBackNeverRepeatsOrLowersAValue) {
  struct Case {
    const char* name;
    int64_t to;
  };
  const Case cases[] = {
      {"one millisecond", kT - 1},
      {"one hour", kT - 3'600'000},
      {"to the epoch", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock(kT);
    auto tso = transfer::NewTSO(clock.Fn());
    tso->Next();
    const int64_t last = tso->Next();
    clock.Set(c.to);
    EXPECT_EQ(tso->Next(), last + kTsStep);
    EXPECT_EQ(tso->Next(), last + 2 * kTsStep);
    // Once the clock is past the old value again, values follow it.
    clock.Set(kT + 10);
    EXPECT_EQ(tso->Next(), ((kT + 10) << kPhysicalShift) + kTsStep);
  }
}

TEST(TSO, ManyThreadsGetDistinctIncreasingValues) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 20'000;
  auto tso = transfer::NewTSO();
  // The greatest value any thread has seen returned; a call that starts later must beat it.
  std::atomic<int64_t> published{0};
  std::atomic<int> orderViolations{0};
  std::vector<std::vector<int64_t>> got(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        got[t].reserve(kPerThread);
        for (int i = 0; i < kPerThread; ++i) {
          const int64_t seen = published.load();
          const int64_t v = tso->Next();
          if (v <= seen) orderViolations.fetch_add(1);
          got[t].push_back(v);
          int64_t cur = published.load();
          while (cur < v && !published.compare_exchange_weak(cur, v)) {
          }
        }
      });
    }
  }
  EXPECT_EQ(orderViolations.load(), 0);
  std::vector<int64_t> all;
  for (const auto& g : got) {
    EXPECT_TRUE(std::is_sorted(g.begin(), g.end()));
    EXPECT_EQ(std::adjacent_find(g.begin(), g.end()), g.end());
    all.insert(all.end(), g.begin(), g.end());
  }
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "a value was issued twice";
  EXPECT_TRUE(std::all_of(all.begin(), all.end(), [](int64_t v) { return v % kTsStep == 0; }));
  EXPECT_GT(all.front(), tso->Start());
}

TEST(TSO, ManyThreadsOnAFrozenClockShareOneMillisecondExactly) {
  // With time standing still, nothing but the additions moves the clock, so the values issued are
  // exactly the first N steps above the millisecond: no gap, no repeat.
  constexpr int kThreads = 4;
  constexpr int kPerThread = 10'000;
  FakeClock clock(kT);
  auto tso = transfer::NewTSO(clock.Fn());
  std::vector<std::vector<int64_t>> got(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i) got[t].push_back(tso->Next());
      });
    }
  }
  std::vector<int64_t> all;
  for (const auto& g : got) all.insert(all.end(), g.begin(), g.end());
  std::sort(all.begin(), all.end());
  for (size_t i = 0; i < all.size(); ++i) {
    ASSERT_EQ(all[i], (kT << kPhysicalShift) + int64_t(i + 1) * kTsStep) << "at " << i;
  }
}

TEST(TSO, IncTsAddsOneStep) {
  static_assert(IncTs(1000) == 1064);
  const struct {
    int64_t in, out;
  } cases[] = {{1000, 1064}, {0, 64}, {-64, 0}, {kT << kPhysicalShift, (kT << kPhysicalShift) + 64}};
  for (const auto& c : cases) EXPECT_EQ(IncTs(c.in), c.out) << c.in;
}

}  // namespace
