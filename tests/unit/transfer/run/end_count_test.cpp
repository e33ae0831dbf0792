// The count at the end: the versions the tables hold against what was acknowledged, on every node,
// the highest counting; tried again until a node answers or the patience runs out, and never a
// pass when nothing could be counted.
#include "pkg/transfer/run/end_count.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "pkg/logutils/ctx.h"
#include "pkg/transfer/core/clock.h"
#include "pkg/transfer/failure/err.h"
#include "pkg/transfer/failure/failure.h"
#include "tests/support/log_capture.h"
#include "tests/support/manual_clock.h"
#include "tests/support/mysql/fake.h"

namespace transfer {
namespace {

using mysql::FakeResult;
using namespace std::chrono_literals;

const std::string kSum = "SELECT SUM(version) FROM accounts";

FakeResult Sum(int64_t n) { return FakeResult::Rows({"sum"}, {{std::to_string(n)}}); }

struct Counting : ::testing::Test {
  testsupport::LogCapture log;
  std::shared_ptr<testsupport::ManualClock> clock = std::make_shared<testsupport::ManualClock>();
  context::Context ctx = WithClock(logutils::WithLogger(context::Context(), log.Logger()), clock);
  std::vector<std::shared_ptr<mysql::FakeServer>> nodes;
  RunAssembly run;

  // `sums` per node (none: the node's connection breaks); versions at start 100; `acknowledged`
  // committed, one in doubt.
  void Make(const std::vector<std::optional<int64_t>>& sums, uint64_t acknowledged) {
    nodes.clear();
    run = RunAssembly();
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
      run.nodeNames.push_back("127.0.0.1:" + std::to_string(3306 + run.nodeNames.size()));
    }
  }

  // Counts with the manual clock moved on whenever the count sleeps, until it returns.
  EndCount CountMovingTheClock(std::chrono::nanoseconds patience) {
    std::atomic<bool> done{false};
    std::thread mover([&] {
      while (!done.load()) {
        if (clock->AwaitSleepers(1, 50ms)) clock->Advance(1s);
      }
    });
    EndCount c = CountHeld(ctx, run, patience);
    done = true;
    mover.join();
    return c;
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
      {"a node that does not answer leaves the loss the others show", {130, std::nullopt}, 20, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Make(c.sums, c.acknowledged);
    const EndCount count = CountMovingTheClock(5s);
    ASSERT_TRUE(count.Made());
    EXPECT_EQ(count.Missing(), c.missing);
    const errors::Error err = JudgeCount(count);
    if (c.missing == 0) {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_NE(DescribeCount(count).find("the tables hold every acknowledged transfer"), std::string::npos);
      continue;
    }
    const MissingTransfers* m = errors::As<MissingTransfers>(err);
    ASSERT_NE(m, nullptr) << err.Message();
    EXPECT_TRUE(IsInconsistency(err));
    EXPECT_EQ(static_cast<int64_t>(m->acknowledged) - m->held, c.missing);
    EXPECT_EQ(m->inDoubt, 1u);
    EXPECT_NE(DescribeCount(count).find(fmt::format("at least {} acknowledged transfers are missing", c.missing)),
              std::string::npos)
        << DescribeCount(count);
    EXPECT_NE(DescribeCount(count).find("cut short by the stop"), std::string::npos);
  }
}

// A lost update leaves one account a version short, which the count sees as one missing transfer:
// told apart from lost commits, and no lost commit of its own when the lost updates explain it.
TEST_F(Counting, ALostUpdateIsToldApartFromLostCommits) {
  const struct {
    std::string name;
    int64_t sum;  // 20 acknowledged from 100: 140 holds them all
    uint64_t lostUpdates;
    bool lostCommits;
    std::string said;
  } cases[] = {
      {"one lost update", 139, 1, false,
       "the versions are 1 short of what they left, and the 1 lost update found overwrote 1 of them (a lost update "
       "leaves one account a version short, half of what a transfer adds, so one lost update counts as one missing "
       "transfer); no acknowledged commit is missing beyond them"},
      {"two, on a pair both shared", 138, 2, false, "no acknowledged commit is missing beyond them"},
      {"a lost update and a lost commit", 137, 1, true,
       "the other 2 are lost commits: at least 1 acknowledged transfers are missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Make({c.sum}, 20);
    for (uint64_t i = 0; i < c.lostUpdates; i++) run.acked->CountLostUpdate();
    const EndCount count = CountMovingTheClock(5s);
    EXPECT_EQ(count.Missing(), 1 + (c.lostCommits ? 1 : 0));
    EXPECT_NE(DescribeCount(count).find(c.said), std::string::npos) << DescribeCount(count);
    EXPECT_EQ(bool(JudgeCount(count)), c.lostCommits);
  }
}

TEST_F(Counting, AServerThatComesBackIsCountedAndOneThatNeverDoesIsNoPass) {
  // Down for the first three looks, then back with two transfers lost.
  Make({std::nullopt}, 20);
  int looks = 0;
  nodes[0]->SetHandler([&looks](const mysql::FakeStatement& s) -> std::optional<FakeResult> {
    if (s.text != kSum) return std::nullopt;
    return ++looks <= 3 ? FakeResult::BadConn() : Sum(136);
  });
  EndCount back = CountMovingTheClock(5min);
  ASSERT_TRUE(back.Made());
  EXPECT_EQ(looks, 4);
  EXPECT_EQ(back.Missing(), 2);
  EXPECT_TRUE(IsInconsistency(JudgeCount(back)));

  // Never back: the patience ends it, unavailable, naming the node.
  Make({std::nullopt}, 20);
  EndCount never = CountMovingTheClock(30s);
  EXPECT_FALSE(never.Made());
  EXPECT_GE(never.waited, 30s);
  const errors::Error err = JudgeCount(never);
  ASSERT_TRUE(err);
  EXPECT_FALSE(IsInconsistency(err));
  EXPECT_EQ(Classify(err), FailureClass::kUnavailable);
  EXPECT_EQ(Verdict(err), "Test stopped (unavailable: the transfers the tables hold could not be counted at the end), "
                          "no inconsistency found:");
  EXPECT_NE(err.Message().find("20 acknowledged transfers were never counted"), std::string::npos) << err.Message();
  EXPECT_NE(err.Message().find("127.0.0.1:3306"), std::string::npos) << err.Message();
  // The wait named what it waited for, every 10 s.
  EXPECT_GE(log.Count("Waiting for the servers to count the transfers they hold."), 2u);

  // A server that refuses the statement for good is asked once: no pass either.
  Make({std::nullopt}, 20);
  nodes[0]->On(kSum, FakeResult::ServerError(1064, "You have an error in your SQL syntax"));
  EndCount refused = CountMovingTheClock(5min);
  EXPECT_FALSE(refused.Made());
  EXPECT_LT(refused.waited, 1s);
  EXPECT_EQ(nodes[0]->Texts().size(), 1u);
  EXPECT_EQ(Classify(JudgeCount(refused)), FailureClass::kUnavailable);
}

TEST_F(Counting, AStopEndsTheWaitAndNothingAcknowledgedReadsNothing) {
  Make({std::nullopt}, 20);
  auto [stopped, stop] = context::WithCancel(ctx);
  stop();
  EndCount c = CountHeld(stopped, run, 5min);
  EXPECT_FALSE(c.Made());
  EXPECT_TRUE(JudgeCount(c));

  Make({std::nullopt}, 0);
  EndCount none = CountHeld(ctx, run, 5min);
  EXPECT_FALSE(JudgeCount(none));
  EXPECT_TRUE(nodes[0]->Texts().empty());
}

}  // namespace
}  // namespace transfer

namespace transfer {
namespace {

// A share counts its own accounts: the others' transfers are theirs to count, on every table.
TEST(CountingAShare, SumsTheVersionsOfItsOwnAccountsOnly) {
  auto server = mysql::FakeServer::New();
  server->SetStrict(true);
  auto conf = std::make_shared<Config>();
  conf->row_count = 10;
  conf->shard = {2, 3};
  Services s;
  s.connector = NewConnector(server->NewPool());
  s.conf = conf;
  server->On("SELECT SUM(version) FROM accounts WHERE MOD(id, 3) = 2",
             mysql::FakeResult::Rows({"sum"}, {{"40"}}));
  auto sum = SumOfVersions(context::Context(), s);
  ASSERT_TRUE(sum) << sum.error().Message();
  EXPECT_EQ(*sum, 40);

  conf->for_mysql = true;
  conf->partitions = 2;
  server->OnPrefix("SELECT SUM(version) FROM accounts_00000", mysql::FakeResult::Rows({"sum"}, {{"7"}}));
  sum = SumOfVersions(context::Context(), s);
  ASSERT_TRUE(sum) << sum.error().Message();
  EXPECT_EQ(*sum, 14);
  for (const std::string& text : server->Texts()) EXPECT_TRUE(text.ends_with(" WHERE MOD(id, 3) = 2")) << text;
}

}  // namespace
}  // namespace transfer
