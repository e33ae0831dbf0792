// A read of the latest state that found an account below an acknowledged commit, read again where
// the commit was acknowledged, on fake servers for two nodes: held there, a stale read naming both
// nodes (and, on Galera, what the node read serves waiting for the cluster, and its setting);
// missing there too, a lost commit; two commits of the version in the journal, a lost update.
#include "pkg/transfer/checks/stale_read.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "pkg/transfer/checks/check.h"
#include "pkg/transfer/checks/explain.h"
#include "pkg/transfer/failure/failure.h"
#include "tests/unit/transfer/checks/fixture.h"

namespace transfer {
namespace {

using mysql::FakeResult;

constexpr std::string_view kReadAgain = "SELECT id, balance, version FROM accounts WHERE id = 1";

// Node 2 (127.0.0.1:3307) is read; node 1 (127.0.0.1:3306) acknowledged version 5 of account 1.
struct StaleOrLost : checkstest::PluginFixture {
  std::shared_ptr<mysql::FakeServer> acking = mysql::FakeServer::New();
  std::shared_ptr<Causality> causality = std::make_shared<Causality>(2);

  StaleOrLost() {
    auto cluster = std::make_shared<Cluster>();
    cluster->nodes.push_back({"127.0.0.1:3306", NewConnector(acking->NewPool())});
    cluster->nodes.push_back({"127.0.0.1:3307", p.connector});
    cluster->causality = causality;
    p.cluster = cluster;
    p.node = 1;
    p.nodes = 2;
    conf->causal_reads = true;
    p.acked = std::make_shared<Acked>(3);
    p.acked->Record(1, 5, 100, 0, TraceBook::Tag(1, 9));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    server->OnPrefix("/*tid*/SELECT", testsupport::AccountRows({{0, 100, 0}, {1, 100, 4}, {2, 100, 0}}));
  }
};

TEST_F(StaleOrLost, TheAcknowledgingNodeTells) {
  const struct {
    std::string name;
    FakeResult there;  // what node 1 serves when read again
    bool stale;
    std::optional<int64_t> ackedNodeVersion;
  } cases[] = {
      {"held where it was acknowledged: a stale read", testsupport::AccountRows({{1, 100, 5}}), true, 5},
      {"newer there", testsupport::AccountRows({{1, 99, 6}}), true, 6},
      {"missing there too: a lost commit", testsupport::AccountRows({{1, 101, 4}}), false, 4},
      {"the row gone there", testsupport::AccountRows({}), false, -1},
      {"not read again: what was found stands", FakeResult::BadConn(), false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    acking->On(std::string(kReadAgain), c.there);
    const errors::Error err = Check(ctx, p, 7, false, "tid");
    ASSERT_EQ(Classify(err), FailureClass::kInconsistency) << err.Message();
    if (c.stale) {
      const StaleReads* s = errors::As<StaleReads>(err);
      ASSERT_NE(s, nullptr) << err.Message();
      EXPECT_NE(err.Message().find("[stale read]Inconsistency Detected: node 127.0.0.1:3307 served account 1 at "
                                   "version 4 "),
                std::string::npos)
          << err.Message();
      EXPECT_NE(err.Message().find("s after node 127.0.0.1:3306 acknowledged version 5"), std::string::npos)
          << err.Message();
      EXPECT_EQ(s->found[0].ackedNodeVersion, *c.ackedNodeVersion);
      continue;
    }
    const LostCommits* lost = errors::As<LostCommits>(err);
    ASSERT_NE(lost, nullptr) << err.Message();
    EXPECT_EQ(lost->found[0].readNode, "127.0.0.1:3307");
    EXPECT_EQ(lost->found[0].ackedNode, "127.0.0.1:3306");
    EXPECT_EQ(lost->found[0].ackedNodeVersion, c.ackedNodeVersion);
    EXPECT_NE(err.Message().find("[lost commit]Inconsistency Detected: a read of the latest state on node "
                                 "127.0.0.1:3307 found account 1 at version 4"),
              std::string::npos)
        << err.Message();
  }
}

// On a Galera node the account is read again on the node read, waiting for the cluster, on a
// session of its own that no round gets afterwards; the diagnosis says since when the node does not
// wait.
TEST_F(StaleOrLost, OnGaleraTheNodeReadIsAskedAgainWaitingForTheCluster) {
  const Clock::WallTime at{std::chrono::hours(500'000)};
  EXPECT_FALSE(causality->Observe(1, true, 1, at));  // the first session waited ...
  EXPECT_FALSE(causality->Observe(0, true, 1, at));
  // ... the node came back without the setting: warned once.
  EXPECT_TRUE(causality->Observe(1, true, 0, at + std::chrono::minutes(1)));
  EXPECT_FALSE(causality->Observe(1, true, 0, at + std::chrono::minutes(2)));
  EXPECT_EQ(causality->Get(1).since, at + std::chrono::minutes(1)) << "since the session that first showed it";
  acking->On(std::string(kReadAgain), testsupport::AccountRows({{1, 100, 5}}));
  server->On(std::string(kReadAgain), testsupport::AccountRows({{1, 100, 5}}));
  const int dials = server->Dials();
  const errors::Error err = Check(ctx, p, 7, false, "tid");
  const StaleReads* s = errors::As<StaleReads>(err);
  ASSERT_NE(s, nullptr) << err.Message();
  EXPECT_EQ(s->found[0].syncedVersion, 5);
  const std::vector<std::string> texts = server->Texts();
  ASSERT_GE(texts.size(), 2u);
  EXPECT_EQ(texts[texts.size() - 2], "SET SESSION wsrep_sync_wait = 1");
  EXPECT_EQ(texts.back(), kReadAgain);
  // The check's session and that one: only the check's went back to the pool.
  EXPECT_EQ(server->Dials(), dials + 2);
  EXPECT_EQ(p.connector->Raw().GetStats().open, 1);
  EXPECT_EQ(p.connector->Raw().GetStats().idle, 1);

  TraceBook traces;
  const std::optional<Diagnosis> d = Explain(err, nullptr, traces);
  ASSERT_TRUE(d);
  const std::string text = Render(*d);
  EXPECT_NE(text.find("a stale read, not a lost commit"), std::string::npos) << text;
  EXPECT_NE(text.find("and node 127.0.0.1:3307 serves version 5 with wsrep_sync_wait = 1"), std::string::npos) << text;
  EXPECT_NE(text.find("node 127.0.0.1:3307 has wsrep_sync_wait = 0 since it came back at "), std::string::npos) << text;
}

// Two acknowledged commits the journal shows leaving the version read, one a transfer that read
// without locking: the read found the second's overwrite, a lost update; two locking transfers
// cannot both have read one version, and stay a matter of lost commits.
TEST_F(StaleOrLost, TwoCommitsOfTheVersionReadAreALostUpdate) {
  for (const bool unlocked : {true, false}) {
    SCOPED_TRACE(unlocked);
    p.journal = std::make_shared<Journal>();
    p.journal->Add({TraceBook::Tag(1, 3), 1, 2, 1, 99, 4, 101, 1, false, false, 0, std::chrono::milliseconds(5)});
    p.journal->Add({TraceBook::Tag(2, 8), 0, 1, 1, 99, 1, 100, 4, false, unlocked, 1, std::chrono::milliseconds(6)});
    acking->On(std::string(kReadAgain), testsupport::AccountRows({{1, 101, 4}}));
    const errors::Error err = Check(ctx, p, 7, false, "tid");
    if (!unlocked) {
      EXPECT_NE(errors::As<LostCommits>(err), nullptr) << err.Message();
      continue;
    }
    const LostUpdates* u = errors::As<LostUpdates>(err);
    ASSERT_NE(u, nullptr) << err.Message();
    EXPECT_EQ(u->found[0].version, 4);
    EXPECT_EQ(u->found[0].firstNode, "127.0.0.1:3306");
    EXPECT_EQ(u->found[0].secondNode, "127.0.0.1:3307");
  }
}

}  // namespace
}  // namespace transfer
