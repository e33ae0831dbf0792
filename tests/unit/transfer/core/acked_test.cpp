// The acknowledged state per account: the highest version stays whatever order the
// acknowledgements arrive in, a reader never sees one acknowledgement's version with another's
// balance or node, and a version acknowledged twice by two transfers is told.
#include "pkg/transfer/core/acked.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/manual_clock.h"

using namespace std::chrono_literals;

namespace transfer {
namespace {

TEST(Acked, KeepsTheHighestVersionWithItsOwnBalanceTimeAndNode) {
  auto clock = std::make_shared<testsupport::ManualClock>();
  Acked acked(4, clock);
  clock->Advance(1s);
  EXPECT_EQ(acked.Get(2).version, -1) << "nothing acknowledged";
  acked.Seed(2, 7, 1000);
  EXPECT_EQ(acked.Get(2).version, 7);
  EXPECT_EQ(acked.Get(2).at, 0ns) << "what start-up read was there before the run";
  EXPECT_EQ(acked.Get(2).node, -1) << "on every node";

  acked.Record(2, 9, 998, 1);
  acked.Record(2, 8, 999, 2);   // arrives late: the higher version stays
  acked.Record(2, 9, 1005, 3);  // the same version again: the first stays
  const Acked::State s = acked.Get(2);
  EXPECT_EQ(s.version, 9);
  EXPECT_EQ(s.balance, 998);
  EXPECT_EQ(s.node, 1);
  EXPECT_GE(s.at, 1s);
  EXPECT_LT(s.at, 1h);

  acked.Record(3, 1, -5);  // a negative balance packs and unpacks whole
  EXPECT_EQ(acked.Get(3).balance, -5);
  // What does not fit the INT columns, or an id of no account, is ignored.
  acked.Record(3, int64_t{1} << 40, 1);
  acked.Record(9, 1, 1);
  acked.Record(-1, 1, 1);
  EXPECT_EQ(acked.Get(3).version, 1);
  EXPECT_EQ(acked.Get(9).version, -1);

  acked.CountCommitted();
  acked.CountCommitted();
  acked.CountInDoubt();
  EXPECT_EQ(acked.Committed(), 2u);
  EXPECT_EQ(acked.InDoubt(), 1u);
}

// The same-version rule: the record tells when the version it is given is one it already holds from
// another acknowledged commit (two transactions that read one version and both committed), and
// hands back that first acknowledgement, which stays.
TEST(Acked, TellsAVersionItHoldsFromAnotherAcknowledgedCommit) {
  constexpr uint64_t kFirst = 7001, kSecond = 7002;
  const struct {
    std::string name;
    int64_t version;  // the second acknowledgement's, after the first left version 42 (balance 999)
    uint64_t transfer;
    bool told;
  } cases[] = {
      {"the same version from another transfer", 42, kSecond, true},
      {"a late lower version", 41, kSecond, false},
      {"the same transfer again", 42, kFirst, false},
      {"a transfer not known", 42, 0, false},
      {"the next version", 43, kSecond, false},
  };
  auto clock = std::make_shared<testsupport::ManualClock>();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Acked acked(1, clock);
    clock->Advance(1s);
    EXPECT_FALSE(acked.Record(0, 42, 999, 1, kFirst));
    const std::optional<Acked::State> first = acked.Record(0, c.version, 1001, 2, c.transfer);
    ASSERT_EQ(first.has_value(), c.told);
    const Acked::State held = acked.Get(0);
    EXPECT_EQ(held.version, std::max<int64_t>(42, c.version));
    if (!c.told) continue;
    EXPECT_EQ(first->version, 42);
    EXPECT_EQ(first->balance, 999);
    EXPECT_EQ(first->node, 1);
    EXPECT_EQ(first->at, 1s);
    // The first stays as it was.
    EXPECT_EQ(held.balance, 999);
    EXPECT_EQ(held.node, 1);
  }

  // What start-up read has no transfer: any that leaves its version again is told, with the seed.
  Acked acked(1, clock);
  acked.Seed(0, 5, 1000);
  const std::optional<Acked::State> seeded = acked.Record(0, 5, 999, 0, kFirst);
  ASSERT_TRUE(seeded);
  EXPECT_EQ(seeded->node, -1);
  EXPECT_EQ(seeded->at, 0ns);
}

// The time is kept in whole microseconds, rounded up, so that a check begun within the microsecond
// of an acknowledgement is never held to it; past what the cell counts it reads as never before.
TEST(Acked, TimesRoundUpAndSaturate) {
  auto clock = std::make_shared<testsupport::ManualClock>();
  Acked acked(2, clock);
  const Clock::TimePoint start = clock->Now();
  EXPECT_EQ(acked.Start(), start);
  acked.Record(0, 1, 1, acked.StampOf(0, 1, start + 1500ns));
  EXPECT_EQ(acked.Get(0).at, 2us);
  acked.Record(1, 1, 1, acked.StampOf(0, 1, start + std::chrono::hours(24 * 365)));
  EXPECT_EQ(acked.Get(1).at, std::chrono::nanoseconds::max());
}

// Writers on many threads, each version's balance and node derived from it: a reader must always
// see a matching triple, and the end is the highest version.
TEST(Acked, ConcurrentRecordsStayWhole) {
  Acked acked(1);
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; w++) {
    writers.emplace_back([&, w] {
      for (int64_t v = w; v < 20000; v += 4) acked.Record(0, v, v % 1000, int(v % 7));
    });
  }
  std::thread reader([&] {
    for (int i = 0; i < 20000; i++) {
      const Acked::State s = acked.Get(0);
      if (s.version < 0) continue;
      ASSERT_EQ(s.balance, s.version % 1000);
      ASSERT_EQ(s.node, s.version % 7);
    }
  });
  for (auto& t : writers) t.join();
  reader.join();
  EXPECT_EQ(acked.Get(0).version, 19999);
}

}  // namespace
}  // namespace transfer
