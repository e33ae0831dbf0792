#include "pkg/transfer/core/globals.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "pkg/logutils/ctx.h"

namespace transfer {
namespace {

struct Lines {
  std::mutex mu;
  std::vector<std::string> all;
  context::Context Ctx() {
    return logutils::WithLogger(context::Context(), logging::Logger::Development([this](std::string_view l) {
      std::lock_guard lk(mu);
      all.emplace_back(l);
    }));
  }
};

TEST(Globals, RaisesOnlyUpwardAndLogsEachRaise) {
  Globals g;
  Lines lines;
  auto ctx = lines.Ctx();
  EXPECT_EQ(g.SnapshotLowerbound(), 0);
  g.TryUpdateSnapshotLowerbound(ctx, 100);
  g.TryUpdateSnapshotLowerbound(ctx, 100);
  g.TryUpdateSnapshotLowerbound(ctx, 50);
  g.TryUpdateSnapshotLowerbound(ctx, 200);
  EXPECT_EQ(g.SnapshotLowerbound(), 200);
  ASSERT_EQ(lines.all.size(), 2u);
  EXPECT_NE(lines.all[0].find("Update snapshot_lower_bound\t{\"from\": 0, \"to\": 100}"), std::string::npos)
      << lines.all[0];
  EXPECT_NE(lines.all[1].find("{\"from\": 100, \"to\": 200}"), std::string::npos) << lines.all[1];
}

TEST(Globals, ConcurrentRaisesKeepTheGreatestAndLogAChain) {
  Globals g;
  Lines lines;
  auto ctx = lines.Ctx();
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
  for (auto& l : lines.all) {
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
