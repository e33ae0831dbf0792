// Partition discovery against a scripted server.
#include <gtest/gtest.h>

#include "pkg/transfer/core/config.h"
#include "pkg/transfer/txn/session_hint.h"
#include "tests/support/mysql/fake.h"

namespace transfer {
namespace {

using mysql::FakeResult;

struct Discovery : ::testing::Test {
  std::shared_ptr<mysql::FakeServer> server = mysql::FakeServer::New();
  Connector connector{server->NewPool()};
  Config conf;
  context::Context ctx;
};

// The refusal names the sections and why, not only that something is unsupported.
TEST_F(Discovery, RefusedForPlainMysqlWithoutContactingTheServer) {
  conf.for_mysql = true;
  conf.replica_session_hint.enabled = true;
  SessionHint h;
  errors::Error err = h.Init(ctx, conf, connector);
  EXPECT_TRUE(err.Message().starts_with("replica_session_hint cannot run with for_mysql: it reads the accounts one "
                                        "partition at a time, through the partition hints"))
      << err.Message();
  EXPECT_EQ(server->Dials(), 0);
  conf.session_hint.enabled = true;
  EXPECT_TRUE(h.Init(ctx, conf, connector).Message().starts_with("session_hint and replica_session_hint cannot run"));
}

TEST_F(Discovery, SevenColumnsTakePartitionNamesAsGiven) {
  std::vector<std::vector<std::optional<std::string>>> rows;
  for (auto p : {"p0", "p1", "p1"}) rows.push_back({"1", "g", "accounts", p, "", "phy", "n1"});
  server->Expect("show topology from accounts",
                 FakeResult::Rows({"id", "group", "table", "partition", "parent", "physical", "node"}, rows));
  SessionHint h;
  testing::internal::CaptureStderr();
  ASSERT_FALSE(h.Init(ctx, conf, connector));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(h.partitionNames, (std::vector<std::string>{"p0", "p1", "p1"}));
  EXPECT_NE(err.find(" all partitions: p0, p1, p1\n"), std::string::npos) << err;
}

TEST_F(Discovery, FourColumnsNumberEachGroup) {
  std::vector<std::vector<std::optional<std::string>>> rows;
  for (auto g : {"g1", "g2", "g1", "g1", "g2"}) rows.push_back({"1", g, "accounts", "x"});
  server->Push(FakeResult::Rows({"id", "group", "table", "partition"}, rows));
  SessionHint h;
  ASSERT_FALSE(h.Init(ctx, conf, connector));
  std::vector<std::string> got = h.partitionNames;
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"g1:0", "g1:1", "g1:2", "g2:0", "g2:1"}));
}

TEST_F(Discovery, Failures) {
  SessionHint h;
  server->Push(FakeResult::Rows({"a", "b", "c", "d", "e"}, {{"1", "2", "3", "4", "5"}}));
  EXPECT_TRUE(h.Init(ctx, conf, connector).Message().starts_with("failed to scan: "));

  SessionHint empty;
  server->Push(FakeResult::Rows({"a", "b", "c", "d", "e"}, {}));
  EXPECT_FALSE(empty.Init(ctx, conf, connector));
  EXPECT_TRUE(empty.partitionNames.empty());

  // A server without the statement (1064 on MariaDB) has no partition hints: said so, by section.
  SessionHint q;
  conf.session_hint.enabled = true;
  server->Push(FakeResult::ServerError(1064, "syntax"));
  EXPECT_EQ(q.Init(ctx, conf, connector).Message(),
            "session_hint cannot run on this server: it reads the accounts one partition at a time, through "
            "partition hints, and the server does not list the partitions of accounts (SHOW TOPOLOGY: Error 1064 "
            "(HY000): syntax); disable the section for this server");
  SessionHint lost;
  server->Push(FakeResult::BadConn());
  EXPECT_TRUE(lost.Init(ctx, conf, connector).Message().starts_with("failed to query on accounts: "))
      << "not a refusal";

  SessionHint nullName;
  server->Push(FakeResult::Rows({"id", "group", "table", "partition"}, {{"1", std::nullopt, "t", "p"}}));
  EXPECT_TRUE(nullName.Init(ctx, conf, connector).Message().starts_with("failed to scan: "));
}

}  // namespace
}  // namespace transfer
