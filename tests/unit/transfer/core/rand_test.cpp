#include "pkg/transfer/core/rand.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <tuple>
#include <vector>

namespace transfer {
namespace {

std::vector<int64_t> Draws(int n) {
  std::vector<int64_t> out;
  for (int i = 0; i < n; i++) out.push_back(RandIntn(1'000'000));
  return out;
}

TEST(Rand, WorkerSeedsDifferInEveryPartAndNeverChange) {
  // Fixed values: a run repeated on another build or machine must draw what the first one drew.
  EXPECT_EQ(WorkerSeed(7, "transfer_basic", 0), 3939668854122813473u);
  EXPECT_EQ(WorkerSeed(-7, "transfer_basic", 3), 8086274073431069977u);
  std::set<uint64_t> seen;
  for (const auto& [seed, plugin, instance] : std::vector<std::tuple<int64_t, std::string_view, uint64_t>>{
           {7, "transfer_basic", 0}, {7, "transfer_basic", 1}, {8, "transfer_basic", 0}, {7, "transfer_simple", 0},
           {-7, "transfer_basic", 0}, {7, "ab", 1}, {7, "a", 1}, {7, "", 0}, {0, "", 0}}) {
    EXPECT_TRUE(seen.insert(WorkerSeed(seed, plugin, instance)).second) << seed << " " << plugin << " " << instance;
  }
}

TEST(Rand, ASeededThreadDrawsTheSameSequenceAndTheJitterDoesNotShiftIt) {
  SeedThisThread(WorkerSeed(7, "transfer_basic", 0));
  const std::vector<int64_t> first = Draws(100);
  SeedThisThread(WorkerSeed(7, "transfer_basic", 0));
  std::vector<int64_t> again;
  for (int i = 0; i < 100; i++) {
    if (i % 7 == 0) (void)JitterIntn(10);  // a failure's backoff in between
    again.push_back(RandIntn(1'000'000));
  }
  EXPECT_EQ(again, first);
  SeedThisThread(WorkerSeed(7, "transfer_basic", 1));
  EXPECT_NE(Draws(100), first);
}

TEST(Rand, ThreadsNobodySeedsDrawSequencesOfTheirOwn) {
  std::vector<int64_t> a, b;
  std::thread ta([&] { a = Draws(50); });
  std::thread tb([&] { b = Draws(50); });
  ta.join();
  tb.join();
  EXPECT_NE(a, b);
}

TEST(Rand, DrawsStayInRangeAndPairsAreDistinct) {
  Rand r(1);
  for (int i = 0; i < 1000; i++) {
    const int64_t v = r.Intn(3);
    EXPECT_GE(v, 0);
    EXPECT_LT(v, 3);
    const auto [x, y] = r.Two(2);
    EXPECT_NE(x, y);
    EXPECT_LT(std::max(x, y), 2);
  }
  EXPECT_EQ(r.Intn(0), 0);
  EXPECT_EQ(r.Intn(-5), 0);
  EXPECT_EQ(r.Two(1), (std::pair<int64_t, int64_t>{0, 0}));
  for (int i = 0; i < 100; i++) EXPECT_GE(EntropySeed(), 0);
}

}  // namespace
}  // namespace transfer
