// The count at the end: the versions the tables hold against what was acknowledged, on every node,
// the highest counting.
#include "pkg/transfer/run/end_count.h"

#include <gtest/gtest.h>

#include "pkg/logutils/ctx.h"
#include "pkg/transfer/failure/err.h"
#include "tests/support/log_capture.h"
#include "tests/support/mysql/fake.h"

namespace transfer {
namespace {

using mysql::FakeResult;

const std::string kSum = "SELECT COALESCE(SUM(version), 0) FROM accounts";

FakeResult Sum(int64_t n) { return FakeResult::Rows({"sum"}, {{std::to_string(n)}}); }

struct Counting : ::testing::Test {
  testsupport::LogCapture log;
  context::Context ctx = logutils::WithLogger(context::Context(), log.Logger());
  std::vector<std::shared_ptr<mysql::FakeServer>> nodes;
  RunAssembly run;

  // `sums` per node; versions at start 100; `acknowledged` committed, one in doubt.
  void Make(const std::vector<std::optional<int64_t>>& sums, uint64_t acknowledged) {
    auto conf = std::make_shared<Config>();
    conf->row_count = 10;
    run.acked = std::make_shared<Acked>(10);
    for (uint64_t i = 0; i < acknowledged; i++) run.acked->CountCommitted();
    run.acked->CountInDoubt();
    run.versionsAtStart = 100;
    for (const auto& sum : sums) {
      nodes.push_back(mysql::FakeServer::New());
      nodes.back()->On(kSum, sum ? Sum(*sum) : FakeResult::BadConn());
      auto s = std::make_unique<Services>();
      s->connector = NewConnector(nodes.back()->NewPool());
      s->conf = conf;
      run.services.push_back(std::move(s));
    }
  }
};

TEST_F(Counting, FewerTransfersHeldThanAcknowledgedIsMissingTransfers) {
  const struct {
    std::string name;
    std::vector<std::optional<int64_t>> sums;
    uint64_t acknowledged;
    int64_t missing;  // 0: none
  } cases[] = {
      {"all there", {140}, 20, 0},
      {"more than acknowledged (the one in doubt applied, or another writer)", {144}, 20, 0},
      {"two lost", {136}, 20, 2},
      {"a node that lags counts less than the one that holds them", {130, 140, std::nullopt}, 20, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nodes.clear();
    run = RunAssembly();
    Make(c.sums, c.acknowledged);
    const errors::Error err = CountAtTheEnd(ctx, run);
    if (c.missing == 0) {
      EXPECT_FALSE(err) << err.Message();
      continue;
    }
    const MissingTransfers* m = errors::As<MissingTransfers>(err);
    ASSERT_NE(m, nullptr) << err.Message();
    EXPECT_TRUE(IsInconsistency(err));
    EXPECT_EQ(static_cast<int64_t>(m->acknowledged) - m->held, c.missing);
    EXPECT_EQ(m->inDoubt, 1u);
  }
}

TEST_F(Counting, ASumNoNodeAnswersJudgesNothingAndSaysSo) {
  Make({std::nullopt, std::nullopt}, 20);
  EXPECT_FALSE(CountAtTheEnd(ctx, run));
  EXPECT_EQ(log.Count("The transfers the tables hold could not be counted at the end."), 1u);
  // Nothing acknowledged: nothing to count.
  nodes.clear();
  run = RunAssembly();
  Make({std::nullopt}, 0);
  EXPECT_FALSE(CountAtTheEnd(ctx, run));
  EXPECT_TRUE(nodes[0]->Texts().empty());
}

}  // namespace
}  // namespace transfer
