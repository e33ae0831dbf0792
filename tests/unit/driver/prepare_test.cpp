// The statements of data preparation, in order, against a scripted server.
#include "pkg/transfer/prepare.h"

#include <gtest/gtest.h>

#include <sstream>

#include "pkg/transfer/config.h"
#include "tests/support/mysql/fake.h"

namespace transfer {
namespace {

using mysql::FakeResult;

// Runs PrepareData against a scripted server, with the DDL echo caught in a string stream. The
// pool is made from server, so server must be declared first.
struct Prepare : ::testing::Test {
  std::shared_ptr<mysql::FakeServer> server = mysql::FakeServer::New();
  std::shared_ptr<mysql::Pool> pool = server->NewPool();
  Config conf;
  std::ostringstream ddl;
  context::Context ctx;
  // Picks the INSERT statements out of all recorded texts, in the order they were sent.
  std::vector<std::string> Inserts() {
    std::vector<std::string> out;
    for (auto& t : server->Texts()) {
      if (t.starts_with("INSERT")) out.push_back(t);
    }
    return out;
  }
};

// 2500 rows split into batches of 1000, 1000 and 500, hence three statements with ids running from
// 0 to 2499.
TEST_F(Prepare, LoadsInBatchesOfAThousandInOneTransaction) {
  conf.row_count = 2500;
  conf.initial_balance = 1000;
  conf.create_table_suffix = "ENGINE=InnoDB";
  ASSERT_FALSE(PrepareData(ctx, *pool, conf, ddl));
  auto inserts = Inserts();
  ASSERT_EQ(inserts.size(), 3u);
  EXPECT_TRUE(inserts[0].starts_with("INSERT INTO accounts (id, balance) VALUES (0, 1000), (1, 1000), "));
  EXPECT_TRUE(inserts[2].ends_with("(2498, 1000), (2499, 1000)"));
  EXPECT_EQ(std::count(inserts[1].begin(), inserts[1].end(), '('), 1001);  // the column list and 1000 rows
  EXPECT_EQ(std::count(inserts[2].begin(), inserts[2].end(), '('), 501);
  // The fixed positions rely on four DDL statements, at 0 to 3, coming before BEGIN at 4. The load
  // starts its transaction only after the table is complete.
  auto texts = server->Texts();
  EXPECT_EQ(texts[0], "DROP TABLE IF EXISTS accounts");
  EXPECT_EQ(texts[2],
            "CREATE TABLE accounts (id INT PRIMARY KEY, balance INT NOT NULL, version INT NOT NULL DEFAULT '0', "
            "gmt_modified TIMESTAMP DEFAULT NOW() ON UPDATE NOW()) ENGINE=InnoDB COMMENT 'Created by tallowmere'");
  EXPECT_EQ(texts[4], "BEGIN");
  EXPECT_EQ(texts.back(), "COMMIT");
  // The DDL is printed before it runs, one statement per line.
  EXPECT_EQ(ddl.str(), texts[1] + "\n" + texts[2] + "\n" + texts[3] + "\n");
}

// Each id goes to the table numbered id mod 4, so ids 1, 5 and 9 of the ten land in
// accounts_000001. Every table gets its own INSERT, which makes four.
TEST_F(Prepare, MultiTableLayoutPlacesIdsModN) {
  conf.for_mysql = true;
  conf.partitions = 4;
  conf.row_count = 10;
  conf.initial_balance = 5;
  ASSERT_FALSE(PrepareData(ctx, *pool, conf, ddl));
  auto inserts = Inserts();
  ASSERT_EQ(inserts.size(), 4u);
  // The statement is searched for, not indexed, so the order in which the tables are loaded stays
  // open.
  EXPECT_NE(std::find(inserts.begin(), inserts.end(), "INSERT INTO accounts_000001 (id, balance) VALUES (1, 5), (5, 5), (9, 5)"),
            inserts.end());
  EXPECT_NE(ddl.str().find("CREATE INDEX index_balance_000003 ON accounts_000003 (balance) COMMENT"), std::string::npos);
  // The two spaces before COMMENT are where the empty create_table_suffix would stand.
  EXPECT_NE(ddl.str().find("gmt_modified TIMESTAMP DEFAULT NOW() ON UPDATE NOW())  COMMENT"), std::string::npos);
}

TEST_F(Prepare, FailuresRollBackTheLoad) {
  conf.row_count = 1500;
  // With 1500 rows the second batch begins at id 1000, so this failure strikes after one batch has
  // already been inserted.
  server->OnPrefix("INSERT INTO accounts (id, balance) VALUES (1000,", FakeResult::ServerError(1062, "dup"));
  EXPECT_EQ(PrepareData(ctx, *pool, conf, ddl).Message(), "DML failed: Error 1062 (HY000): dup");
  EXPECT_EQ(server->Texts().back(), "ROLLBACK");

  server->ClearStatements();
  // Replaces the failing answer above, so that this load gets past its inserts and reaches COMMIT.
  server->OnPrefix("INSERT INTO accounts (id, balance) VALUES (1000,", FakeResult::Ok());
  server->On("COMMIT", FakeResult::ServerError(1180, "commit refused"));
  EXPECT_EQ(PrepareData(ctx, *pool, conf, ddl).Message(), "Error 1180 (HY000): commit refused");
  // A refused COMMIT is followed by ROLLBACK too, just like a failed insert.
  EXPECT_EQ(server->Texts().back(), "ROLLBACK");

  server->ClearStatements();
  server->On("DROP TABLE IF EXISTS accounts", FakeResult::ServerError(1142, "denied"));
  EXPECT_EQ(PrepareData(ctx, *pool, conf, ddl).Message(), "drop table failed: Error 1142 (HY000): denied");

  // Lets the drop succeed again so that the next failure comes from the index. The error prefix
  // differs: a drop has its own, while the other statements share the DDL one.
  server->On("DROP TABLE IF EXISTS accounts", FakeResult::Ok());
  server->OnPrefix("CREATE INDEX", FakeResult::ServerError(1061, "dup key name"));
  EXPECT_EQ(PrepareData(ctx, *pool, conf, ddl).Message(), "DDL failed: Error 1061 (HY000): dup key name");

  // A negative count is refused before any statement goes out, so an existing table is not dropped
  // for a layout that cannot be built.
  conf.partitions = -1;
  conf.for_mysql = true;
  server->ClearStatements();
  EXPECT_NE(PrepareData(ctx, *pool, conf, ddl).Message().find("partitions must not be negative"), std::string::npos);
  EXPECT_TRUE(server->Texts().empty());
}

}  // namespace
}  // namespace transfer
