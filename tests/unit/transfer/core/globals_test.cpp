#include "pkg/transfer/core/globals.h"

#include <gtest/gtest.h>

#include <thread>

#include "pkg/logutils/ctx.h"
#include "tests/support/log_capture.h"

namespace transfer {
namespace {

TEST(Globals, RaisesOnlyUpwardAndLogsEachRaise) {
  Globals g;
  testsupport::LogCapture log;
  auto ctx = logutils::WithLogger(context::Context(), log.Logger());
  EXPECT_EQ(g.SnapshotLowerbound(), 0);
  g.TryUpdateSnapshotLowerbound(ctx, 100);
  g.TryUpdateSnapshotLowerbound(ctx, 100);
  g.TryUpdateSnapshotLowerbound(ctx, 50);
  g.TryUpdateSnapshotLowerbound(ctx, 200);
  EXPECT_EQ(g.SnapshotLowerbound(), 200);
  const auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("Update snapshot_lower_bound\t{\"from\": 0, \"to\": 100}"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("{\"from\": 100, \"to\": 200}"), std::string::npos) << lines[1];
}

TEST(Globals, ConcurrentRaisesKeepTheGreatestAndLogAChain) {
  Globals g;
  testsupport::LogCapture log;
  auto ctx = logutils::WithLogger(context::Context(), log.Logger());
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([&, t] {
      for (int64_t v = t; v < 4000; v += 8) g.TryUpdateSnapshotLowerbound(ctx, v);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(g.SnapshotLowerbound(), 3999);
  // Each successful raise replaced exactly the value logged as "from": the raises form one chain
  // from 0 to the greatest value.
  std::map<int64_t, int64_t> edges;
  for (const auto& l : log.Lines()) {
    auto f = l.find("\"from\": ");
    auto t = l.find("\"to\": ");
    ASSERT_NE(f, std::string::npos);
    int64_t from = std::stoll(l.substr(f + 8));
    int64_t to = std::stoll(l.substr(t + 6));
    EXPECT_TRUE(edges.emplace(from, to).second) << "two raises from " << from;
  }
  int64_t at = 0;
  while (edges.count(at)) at = edges[at];
  EXPECT_EQ(at, 3999);
}

}  // namespace
}  // namespace transfer
