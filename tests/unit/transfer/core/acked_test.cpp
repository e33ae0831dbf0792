// The acknowledged state per account: the highest version stays whatever order the
// acknowledgements arrive in, and a reader never sees one acknowledgement's version with another's
// balance or node.
#include "pkg/transfer/core/acked.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace transfer {
namespace {

TEST(Acked, KeepsTheHighestVersionWithItsOwnBalanceTimeAndNode) {
  const auto start = std::chrono::steady_clock::now() - 1s;
  Acked acked(4, start);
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
