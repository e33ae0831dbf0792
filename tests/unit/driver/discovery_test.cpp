// Partition discovery and XA recovery against a scripted server.
#include <gtest/gtest.h>

#include "pkg/transfer/config.h"
#include "pkg/transfer/prepare.h"
#include "pkg/transfer/session_hint.h"
#include "tests/support/mysql/fake.h"

namespace transfer {
namespace {

using mysql::FakeResult;

// Members are initialised in declaration order, so server must stay above connector, which takes
// its pool from it.
struct Discovery : ::testing::Test {
  std::shared_ptr<mysql::FakeServer> server = mysql::FakeServer::New();
  Connector connector{server->NewPool()};
  Config conf;
  context::Context ctx;
};

// Zero dials shows that the refusal comes from the configuration alone, before a connection is
// opened.
TEST_F(Discovery, RefusedForPlainMysqlWithoutContactingTheServer) {
  conf.for_mysql = true;
  SessionHint h;
  errors::Error err = h.Init(ctx, conf, connector);
  EXPECT_EQ(err.Message(), "not supportted");
  EXPECT_EQ(server->Dials(), 0);
}

// With seven columns the fourth is used as the name directly. The repeated p1 must survive: names
// are neither made unique nor numbered here.
TEST_F(Discovery, SevenColumnsTakePartitionNamesAsGiven) {
  std::vector<std::vector<std::optional<std::string>>> rows;
  for (auto p : {"p0", "p1", "p1"}) rows.push_back({"1", "g", "accounts", p, "", "phy", "n1"});
  server->Expect("show topology from accounts",
                 FakeResult::Rows({"id", "group", "table", "partition", "parent", "physical", "node"}, rows));
  SessionHint h;
  // Capturing has to start before Init, because the partition list is written to standard error
  // during that call.
  testing::internal::CaptureStderr();
  ASSERT_FALSE(h.Init(ctx, conf, connector));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(h.partitionNames, (std::vector<std::string>{"p0", "p1", "p1"}));
  EXPECT_NE(err.find(" all partitions: p0, p1, p1\n"), std::string::npos) << err;
}

// With four columns a name is the group plus a counter kept per group. The rows g1, g2, g1, g1, g2
// therefore become g1:0, g2:0, g1:1, g1:2, g2:1, and the fourth column plays no part.
TEST_F(Discovery, FourColumnsNumberEachGroup) {
  std::vector<std::vector<std::optional<std::string>>> rows;
  for (auto g : {"g1", "g2", "g1", "g1", "g2"}) rows.push_back({"1", g, "accounts", "x"});
  server->Push(FakeResult::Rows({"id", "group", "table", "partition"}, rows));
  SessionHint h;
  ASSERT_FALSE(h.Init(ctx, conf, connector));
  std::vector<std::string> got = h.partitionNames;
  // Sorting a copy keeps the test independent of the order in which the groups are gathered.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"g1:0", "g1:1", "g1:2", "g2:0", "g2:1"}));
}

// Five columns match neither known shape, but that is only noticed when a row is scanned.
TEST_F(Discovery, Failures) {
  SessionHint h;
  server->Push(FakeResult::Rows({"a", "b", "c", "d", "e"}, {{"1", "2", "3", "4", "5"}}));
  EXPECT_TRUE(h.Init(ctx, conf, connector).Message().starts_with("failed to scan: "));

  // The same five columns without a row succeed and leave the list of names empty.
  SessionHint empty;
  server->Push(FakeResult::Rows({"a", "b", "c", "d", "e"}, {}));
  EXPECT_FALSE(empty.Init(ctx, conf, connector));
  EXPECT_TRUE(empty.partitionNames.empty());

  SessionHint q;
  server->Push(FakeResult::ServerError(1064, "syntax"));
  EXPECT_EQ(q.Init(ctx, conf, connector).Message(), "failed to query on accounts: Error 1064 (HY000): syntax");

  // A null group cannot be scanned into a name, so it is an error and not an empty group.
  SessionHint nullName;
  server->Push(FakeResult::Rows({"id", "group", "table", "partition"}, {{"1", std::nullopt, "t", "p"}}));
  EXPECT_TRUE(nullName.Init(ctx, conf, connector).Message().starts_with("failed to scan: "));
}

struct Recovery : Discovery {
  // Builds the four-column answer to XA RECOVER. The lengths are given apart from the data so that
  // a test can make them disagree.
  static FakeResult Listing(std::vector<std::tuple<int, int, std::string>> branches) {
    std::vector<std::vector<std::optional<std::string>>> rows;
    for (auto& [g, b, data] : branches) rows.push_back({"1", std::to_string(g), std::to_string(b), data});
    return FakeResult::Rows({"formatID", "gtrid_length", "bqual_length", "data"}, rows);
  }
};

// The data column holds both parts of an identifier run together, and the lengths say where to
// cut: 9 and 1 split XID_123457 into XID_12345 and 7. The adjacent literals mark that cut for the
// reader.
TEST_F(Recovery, EndsEveryListedBranchSoThatTheTotalStaysWhole) {
  server->Expect("XA RECOVER", Listing({
                                   {9, 1, "XID_12345" "7"},     // someone else's branch: rolled back
                                   {6, 1, "XID_77" "1"},        // both branches listed: 2 before 1
                                   {6, 1, "XID_77" "2"},
                                   {6, 1, "XID_88" "2"},        // branch 1 committed: finish branch 2
                                   {5, 0, "it's\\x"},           // no qualifier: one literal
                               }));
  server->Expect("XA ROLLBACK 'XID_12345','7'");
  server->Expect("XA ROLLBACK 'XID_77','2'");
  server->Expect("XA ROLLBACK 'XID_77','1'");
  // Branch 2 listed without branch 1 is taken to mean that branch 1 has committed, so rolling it
  // back would leave half a transfer.
  server->Expect("XA COMMIT 'XID_88','2'");
  // Quotes and backslashes in the data are escaped for the SQL literal, and a zero bqual_length
  // drops the second literal.
  server->Expect("XA ROLLBACK 'it\\'s\\\\x'");
  EXPECT_FALSE(RecoverAll(ctx, connector.Raw()));
  // Nothing pending means that each scripted statement was really sent.
  EXPECT_EQ(server->Pending(), 0u);
}

TEST_F(Recovery, NothingListedSendsNothingElse) {
  server->Expect("XA RECOVER", Listing({}));
  EXPECT_FALSE(RecoverAll(ctx, connector.Raw()));
  EXPECT_EQ(server->Texts(), std::vector<std::string>{"XA RECOVER"});
}

// Lengths 20 and 1 ask for 21 bytes where the data has 5, and -1 is no length at all. Neither row
// may be cut up, yet the fitting row after them is still rolled back and the error is returned at
// the end.
TEST_F(Recovery, RowsThatDoNotFitAreReportedNotRead) {
  server->Expect("XA RECOVER", Listing({{20, 1, "XID_1"}, {-1, 0, "x"}, {3, 0, "abc"}}));
  server->Expect("XA ROLLBACK 'abc'");
  errors::Error err = RecoverAll(ctx, connector.Raw());
  EXPECT_NE(err.Message().find("gtrid_length 20, bqual_length 1, data length 5"), std::string::npos) << err.Message();
  EXPECT_EQ(server->Pending(), 0u);
}

TEST_F(Recovery, FailuresStopTheRecovery) {
  server->Expect("XA RECOVER", FakeResult::ServerError(1227, "denied"));
  EXPECT_EQ(RecoverAll(ctx, connector.Raw()).Message(), "XA RECOVER failed: Error 1227 (HY000): denied");

  // The second branch has no scripted statement, because the failed rollback of the first must end
  // the loop before it.
  server->Expect("XA RECOVER", Listing({{4, 1, "abcd" "e"}, {1, 0, "z"}}));
  server->Expect("XA ROLLBACK 'abcd','e'", FakeResult::ServerError(1397, "unknown xid"));
  EXPECT_EQ(RecoverAll(ctx, connector.Raw()).Message(),
            "XA ROLLBACK 'abcd','e' failed: Error 1397 (HY000): unknown xid");
}

}  // namespace
}  // namespace transfer
