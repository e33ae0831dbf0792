// The statements of data preparation, in order, against a scripted server.
#include "pkg/transfer/run/prepare.h"

#include <gtest/gtest.h>

#include <mutex>
#include <sstream>

#include "pkg/transfer/core/config.h"
#include "pkg/transfer/core/router.h"
#include "tests/support/mysql/fake.h"

namespace transfer {
namespace {

using mysql::FakeResult;

struct Prepare : ::testing::Test {
  std::shared_ptr<mysql::FakeServer> server = mysql::FakeServer::New();
  std::shared_ptr<mysql::Pool> pool = server->NewPool();
  Config conf;
  std::ostringstream ddl;
  context::Context ctx;
  // The read-back after the load finds what was loaded, table by table.
  void TablesHold(const std::vector<std::tuple<std::string, int64_t, int64_t>>& tables) {
    for (auto& [table, count, sum] : tables) {
      server->On("SELECT COUNT(*), SUM(balance) FROM " + table,
                 // SUM over no rows is NULL.
                 FakeResult::Rows({"count", "sum"}, {{std::to_string(count),
                                                      count == 0 ? std::nullopt : std::optional(std::to_string(sum))}}));
    }
  }
  std::vector<std::string> Inserts() {
    std::vector<std::string> out;
    for (auto& t : server->Texts()) {
      if (t.starts_with("INSERT")) out.push_back(t);
    }
    return out;
  }
};

TEST_F(Prepare, LoadsInBatchesOfAThousandInOneTransaction) {
  conf.row_count = 2500;
  conf.initial_balance = 1000;
  conf.create_table_suffix = "ENGINE=InnoDB";
  TablesHold({{"accounts", 2500, 2500000}});
  ASSERT_FALSE(PrepareData(ctx, *pool, conf, ddl));
  auto inserts = Inserts();
  ASSERT_EQ(inserts.size(), 3u);
  EXPECT_TRUE(inserts[0].starts_with("INSERT INTO accounts (id, balance) VALUES (0, 1000), (1, 1000), "));
  EXPECT_TRUE(inserts[2].ends_with("(2498, 1000), (2499, 1000)"));
  EXPECT_EQ(std::count(inserts[1].begin(), inserts[1].end(), '('), 1001);  // the column list and 1000 rows
  EXPECT_EQ(std::count(inserts[2].begin(), inserts[2].end(), '('), 501);
  auto texts = server->Texts();
  // What made the table is asked before anything is dropped; none is there.
  EXPECT_EQ(texts[0], "SELECT TABLE_SCHEMA, TABLE_COMMENT FROM information_schema.TABLES WHERE TABLE_SCHEMA = "
                      "DATABASE() AND TABLE_NAME = 'accounts'");
  texts.erase(texts.begin());
  EXPECT_EQ(texts[0], "DROP TABLE IF EXISTS accounts");
  EXPECT_EQ(texts[2],
            "CREATE TABLE accounts (id INT PRIMARY KEY, balance INT NOT NULL, version INT NOT NULL DEFAULT '0', "
            "gmt_modified TIMESTAMP DEFAULT NOW() ON UPDATE NOW()) COMMENT 'Created by tallowmere' ENGINE=InnoDB");
  EXPECT_EQ(texts[4], "BEGIN");
  EXPECT_EQ(texts[texts.size() - 2], "COMMIT");
  EXPECT_EQ(texts.back(), "SELECT COUNT(*), SUM(balance) FROM accounts");
  // The DDL is printed before it runs, one statement per line.
  EXPECT_EQ(ddl.str(), texts[1] + "\n" + texts[2] + "\n" + texts[3] + "\n");
}

TEST_F(Prepare, MultiTableLayoutPlacesIdsModN) {
  conf.for_mysql = true;
  conf.partitions = 4;
  conf.row_count = 10;
  conf.initial_balance = 5;
  TablesHold({{"accounts_000000", 3, 15}, {"accounts_000001", 3, 15}, {"accounts_000002", 2, 10},
              {"accounts_000003", 2, 10}});
  ASSERT_FALSE(PrepareData(ctx, *pool, conf, ddl));
  auto inserts = Inserts();
  ASSERT_EQ(inserts.size(), 4u);
  EXPECT_NE(std::find(inserts.begin(), inserts.end(), "INSERT INTO accounts_000001 (id, balance) VALUES (1, 5), (5, 5), (9, 5)"),
            inserts.end());
  EXPECT_NE(ddl.str().find("CREATE INDEX index_balance_000003 ON accounts_000003 (balance) COMMENT"), std::string::npos);
  EXPECT_NE(ddl.str().find("gmt_modified TIMESTAMP DEFAULT NOW() ON UPDATE NOW()) COMMENT 'Created by tallowmere'\n"),
            std::string::npos);
  // Every table it drops is asked about first, the single table of another layout too.
  std::vector<std::string> asked;
  for (const std::string& t : server->Texts()) {
    if (t.starts_with("SELECT TABLE_SCHEMA")) asked.push_back(t.substr(t.rfind('=') + 2));
  }
  EXPECT_EQ(asked, (std::vector<std::string>{"'accounts'", "'accounts_000000'", "'accounts_000001'",
                                             "'accounts_000002'", "'accounts_000003'"}));
}

TEST_F(Prepare, StreamsTableByTableInBatches) {
  conf.for_mysql = true;
  conf.partitions = 2;
  conf.row_count = 2003;
  conf.initial_balance = 1;
  TablesHold({{"accounts_000000", 1002, 1002}, {"accounts_000001", 1001, 1001}});
  ASSERT_FALSE(PrepareData(ctx, *pool, conf, ddl));
  auto inserts = Inserts();
  ASSERT_EQ(inserts.size(), 4u);
  EXPECT_TRUE(inserts[0].starts_with("INSERT INTO accounts_000000 (id, balance) VALUES (0, 1), (2, 1), "));
  EXPECT_TRUE(inserts[1] == "INSERT INTO accounts_000000 (id, balance) VALUES (2000, 1), (2002, 1)") << inserts[1];
  EXPECT_TRUE(inserts[2].ends_with("(1997, 1), (1999, 1)")) << inserts[2].substr(inserts[2].size() - 40);
  EXPECT_TRUE(inserts[3] == "INSERT INTO accounts_000001 (id, balance) VALUES (2001, 1)") << inserts[3];
  // Every row goes where the readers and the transfers look for it.
  PointFunc router = RoutePoint(conf);
  int64_t rows = 0;
  for (const std::string& insert : inserts) {
    const std::string table = insert.substr(12, insert.find(' ', 12) - 12);
    for (size_t at = insert.find('(', insert.find("VALUES")); at != std::string::npos; at = insert.find('(', at + 1)) {
      EXPECT_EQ(router(std::stoll(insert.substr(at + 1))), table) << insert.substr(at, 10);
      rows++;
    }
  }
  EXPECT_EQ(rows, 2003);
}

// The table comment comes right after the columns, so that any table options and a PARTITION BY
// clause of the suffix follow it, in the order MariaDB requires (the partition clause last).
TEST_F(Prepare, TheSuffixFollowsTheDriversComment) {
  conf.row_count = 4;
  conf.initial_balance = 1;
  conf.create_table_suffix =
      "ENGINE=SPIDER COMMENT='wrapper \"mysql\", table \"accounts\"' PARTITION BY HASH(id) (PARTITION p0 COMMENT = "
      "'srv \"b1\"', PARTITION p1 COMMENT = 'srv \"b2\"')";
  TablesHold({{"accounts", 4, 4}});
  ASSERT_FALSE(PrepareData(ctx, *pool, conf, ddl));
  EXPECT_NE(ddl.str().find("ON UPDATE NOW()) COMMENT 'Created by tallowmere' " + conf.create_table_suffix + "\n"),
            std::string::npos)
      << ddl.str();
  EXPECT_NE(ddl.str().find("CREATE INDEX index_balance ON accounts (balance) COMMENT 'Created by tallowmere'\n"),
            std::string::npos);
}

// Another application's `accounts` survives: prepare drops only what it made, told by the mark in
// the table's comment or, where the suffix brought a comment of its own, in its index's.
TEST_F(Prepare, ATableTheDriverDidNotMakeIsRefusedAndKept) {
  conf.row_count = 4;
  conf.initial_balance = 1;
  const std::string tables = "SELECT TABLE_SCHEMA, TABLE_COMMENT FROM information_schema.TABLES WHERE TABLE_SCHEMA = "
                             "DATABASE() AND TABLE_NAME = 'accounts'";
  const std::string index = "SELECT COUNT(*) FROM information_schema.STATISTICS WHERE TABLE_SCHEMA = DATABASE() AND "
                            "TABLE_NAME = 'accounts' AND INDEX_NAME = 'index_balance' AND INDEX_COMMENT = 'Created by "
                            "tallowmere'";
  struct Case {
    std::string name;
    std::string comment;
    std::string markedIndexes;
    bool drops;
  };
  const Case cases[] = {
      {"the driver's", "Created by tallowmere", "0", true},
      {"the driver's, under a Spider comment", "wrapper \"mysql\", table \"accounts\"", "1", true},
      {"an application's", "", "0", false},
      {"an application's with a comment", "the bank's customers", "0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool allowed : {false, true}) {
      server->ClearStatements();
      conf.prepare_drops_foreign_tables = allowed;
      server->On(tables, FakeResult::Rows({"TABLE_SCHEMA", "TABLE_COMMENT"}, {{"shop", c.comment}}));
      server->On(index, FakeResult::Rows({"COUNT(*)"}, {{c.markedIndexes}}));
      TablesHold({{"accounts", 4, 4}});
      const errors::Error err = PrepareData(ctx, *pool, conf, ddl);
      bool dropped = false;
      for (const std::string& t : server->Texts()) dropped |= t.starts_with("DROP");
      EXPECT_EQ(dropped, c.drops || allowed) << allowed;
      if (c.drops || allowed) {
        EXPECT_FALSE(err) << err.Message();
        continue;
      }
      EXPECT_EQ(err.Message(),
                "the table shop.accounts was not made by this driver (neither it nor an index index_balance of it has "
                "the comment 'Created by tallowmere'), and prepare would drop it with whatever it holds: name another "
                "database in the DSN, drop or rename the table yourself, or set prepare_drops_foreign_tables = true "
                "to have prepare drop it");
    }
  }
  // A server that will not say is not taken at its word either.
  conf.prepare_drops_foreign_tables = false;
  server->ClearStatements();
  server->On(tables, FakeResult::ServerError(1142, "SELECT command denied"));
  EXPECT_EQ(PrepareData(ctx, *pool, conf, ddl).Message(),
            "cannot tell whether the table accounts was made by this driver, so it is not dropped: Error 1142 "
            "(HY000): SELECT command denied");
  EXPECT_EQ(server->Texts().size(), 1u);
}

TEST_F(Prepare, AHugeRowCountIsNeverHeldInMemory) {
  // The first batch fails: the load must have sent it before it had counted to the end.
  conf.row_count = int64_t{1} << 40;
  server->OnPrefix("INSERT", FakeResult::ServerError(1114, "table full"));
  EXPECT_EQ(PrepareData(ctx, *pool, conf, ddl).Message(), "DML failed: Error 1114 (HY000): table full");
  EXPECT_EQ(Inserts().size(), 1u);
}

TEST_F(Prepare, ARefusedBeginLoadsNothing) {
  conf.row_count = 10;
  server->On("BEGIN", FakeResult::ServerError(1792, "read only"));
  EXPECT_EQ(PrepareData(ctx, *pool, conf, ddl).Message(), "BEGIN failed: Error 1792 (HY000): read only");
  EXPECT_TRUE(Inserts().empty()) << "rows outside a transaction would commit one batch at a time";
}

TEST_F(Prepare, TheReadBackMustFindWhatWasCommitted) {
  conf.for_mysql = true;
  conf.partitions = 2;
  conf.row_count = 4;
  conf.initial_balance = 100;
  struct Case {
    std::string name;
    std::vector<std::tuple<std::string, int64_t, int64_t>> tables;
    std::string error;  // empty: success
  };
  for (const Case& c : std::vector<Case>{
           {"whole", {{"accounts_000000", 2, 200}, {"accounts_000001", 2, 200}}, ""},
           {"a row short", {{"accounts_000000", 2, 200}, {"accounts_000001", 1, 100}},
            "the load committed 4 accounts with a total balance of 400, but the tables hold 3 accounts with a "
            "total of 300"},
           {"a sum off", {{"accounts_000000", 2, 200}, {"accounts_000001", 2, 199}},
            "the load committed 4 accounts with a total balance of 400, but the tables hold 4 accounts with a "
            "total of 399"},
           {"empty", {{"accounts_000000", 0, 0}, {"accounts_000001", 0, 0}},
            "the load committed 4 accounts with a total balance of 400, but the tables hold 0 accounts with a "
            "total of 0"},
       }) {
    SCOPED_TRACE(c.name);
    TablesHold(c.tables);
    EXPECT_EQ(PrepareData(ctx, *pool, conf, ddl).Message(), c.error);
  }

  server->On("SELECT COUNT(*), SUM(balance) FROM accounts_000001", FakeResult::ServerError(1146, "gone"));
  EXPECT_EQ(PrepareData(ctx, *pool, conf, ddl).Message(),
            "read back accounts_000001 failed: Error 1146 (HY000): gone");
}

TEST_F(Prepare, FailuresRollBackTheLoad) {
  conf.row_count = 1500;
  server->OnPrefix("INSERT INTO accounts (id, balance) VALUES (1000,", FakeResult::ServerError(1062, "dup"));
  EXPECT_EQ(PrepareData(ctx, *pool, conf, ddl).Message(), "DML failed: Error 1062 (HY000): dup");
  EXPECT_EQ(server->Texts().back(), "ROLLBACK");

  server->ClearStatements();
  server->OnPrefix("INSERT INTO accounts (id, balance) VALUES (1000,", FakeResult::Ok());
  server->On("COMMIT", FakeResult::ServerError(1180, "commit refused"));
  EXPECT_EQ(PrepareData(ctx, *pool, conf, ddl).Message(), "Error 1180 (HY000): commit refused");
  EXPECT_EQ(server->Texts().back(), "ROLLBACK");

  server->ClearStatements();
  server->On("DROP TABLE IF EXISTS accounts", FakeResult::ServerError(1142, "denied"));
  EXPECT_EQ(PrepareData(ctx, *pool, conf, ddl).Message(), "drop table failed: Error 1142 (HY000): denied");

  server->On("DROP TABLE IF EXISTS accounts", FakeResult::Ok());
  server->OnPrefix("CREATE INDEX", FakeResult::ServerError(1061, "dup key name"));
  EXPECT_EQ(PrepareData(ctx, *pool, conf, ddl).Message(), "DDL failed: Error 1061 (HY000): dup key name");

  // Waiting out the lock wait timeout behind another application's prepared branch: named.
  server->On("DROP TABLE IF EXISTS accounts", FakeResult::ServerError(1205, "Lock wait timeout exceeded"));
  server->On("XA RECOVER", FakeResult::Rows({"formatID", "gtrid_length", "bqual_length", "data"},
                                            {{"1", "5", "0", "other"}, {"1", "6", "1", "XID_771"}}));
  EXPECT_EQ(PrepareData(ctx, *pool, conf, ddl).Message(),
            "drop table failed: Error 1205 (HY000): Lock wait timeout exceeded; prepared XA branches of other "
            "applications may hold the table: 'other','',1 (end each with XA COMMIT or XA ROLLBACK and its id, as "
            "listed, then run prepare again)");
  // Without one, the server's words alone.
  server->On("XA RECOVER", FakeResult::Rows({"formatID", "gtrid_length", "bqual_length", "data"}, {}));
  EXPECT_EQ(PrepareData(ctx, *pool, conf, ddl).Message(),
            "drop table failed: Error 1205 (HY000): Lock wait timeout exceeded");

  conf.partitions = -1;
  conf.for_mysql = true;
  server->ClearStatements();
  EXPECT_NE(PrepareData(ctx, *pool, conf, ddl).Message().find("partitions must not be negative"), std::string::npos);
  EXPECT_TRUE(server->Texts().empty());
}

// Behind a sharded front: two shards of fake servers, and one log of what every server was sent,
// in the order it was sent.
struct PrepareShards : Prepare {
  std::vector<std::shared_ptr<mysql::FakeServer>> fakes = {mysql::FakeServer::New(), mysql::FakeServer::New()};
  ShardServers shards;
  std::mutex mu;
  std::vector<std::string> log;  // "front: ..." / "shard 1: ..."

  void SetUp() override {
    conf.row_count = 4;
    conf.initial_balance = 10;
    conf.create_table_suffix = "ENGINE=SPIDER COMMENT='wrapper \"mysql\", table \"accounts\"' PARTITION BY HASH(id) -- ";
    TablesHold({{"accounts", 4, 40}});
    Logged(*server, "front");
    for (size_t i = 0; i < fakes.size(); i++) {
      Logged(*fakes[i], "shard " + std::to_string(i + 1));
      // Two accounts each after the load.
      fakes[i]->On("SELECT COUNT(*), SUM(balance) FROM accounts", FakeResult::Rows({"c", "s"}, {{"2", "20"}}));
      shards.push_back({static_cast<int>(i) + 1, "127.0.0." + std::to_string(i + 2) + ":3306", fakes[i]->NewPool()});
    }
  }
  void Logged(mysql::FakeServer& s, std::string name) {
    s.SetHandler([this, name](const mysql::FakeStatement& st) -> std::optional<FakeResult> {
      std::lock_guard lk(mu);
      log.push_back(name + ": " + st.text);
      return std::nullopt;
    });
  }
  // The log's entries that begin with one of `prefixes`, in order.
  std::vector<std::string> Only(std::initializer_list<std::string_view> prefixes) {
    std::vector<std::string> out;
    std::lock_guard lk(mu);
    for (const std::string& l : log) {
      const std::string_view text = std::string_view(l).substr(l.find(": ") + 2);
      for (std::string_view p : prefixes) {
        if (text.starts_with(p)) out.push_back(l);
      }
    }
    return out;
  }
};

constexpr std::string_view kColumns =
    "(id INT PRIMARY KEY, balance INT NOT NULL, version INT NOT NULL DEFAULT '0', gmt_modified TIMESTAMP DEFAULT "
    "NOW() ON UPDATE NOW())";

TEST_F(PrepareShards, EachShardsTableIsMadeAnewBeforeTheFrontLoadsThroughIt) {
  ASSERT_FALSE(PrepareData(ctx, *pool, conf, ddl, shards));
  const std::string mark = " COMMENT 'Created by tallowmere'";
  EXPECT_EQ(Only({"DROP", "CREATE", "INSERT", "COMMIT"}),
            (std::vector<std::string>{
                "front: DROP TABLE IF EXISTS accounts",
                "shard 1: DROP TABLE IF EXISTS accounts",
                "shard 1: CREATE TABLE accounts " + std::string(kColumns) + mark,
                "shard 1: CREATE INDEX index_balance ON accounts (balance)" + mark,
                "shard 2: DROP TABLE IF EXISTS accounts",
                "shard 2: CREATE TABLE accounts " + std::string(kColumns) + mark,
                "shard 2: CREATE INDEX index_balance ON accounts (balance)" + mark,
                "front: DROP TABLE IF EXISTS accounts",
                "front: CREATE TABLE accounts " + std::string(kColumns) + mark + " " + conf.create_table_suffix,
                "front: CREATE INDEX index_balance ON accounts (balance)" + mark,
                "front: INSERT INTO accounts (id, balance) VALUES (0, 10), (1, 10), (2, 10), (3, 10)",
                "front: COMMIT",
            }));
  // Before anything was dropped, every shard was asked for its prepared branches and its table's maker.
  const std::vector<std::string> asked = Only({"XA RECOVER", "SELECT TABLE_SCHEMA", "DROP"});
  ASSERT_GE(asked.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(asked.begin(), asked.begin() + 5),
            (std::vector<std::string>{
                "front: SELECT TABLE_SCHEMA, TABLE_COMMENT FROM information_schema.TABLES WHERE TABLE_SCHEMA = "
                "DATABASE() AND TABLE_NAME = 'accounts'",
                "shard 1: XA RECOVER", "shard 2: XA RECOVER",
                "shard 1: SELECT TABLE_SCHEMA, TABLE_COMMENT FROM information_schema.TABLES WHERE TABLE_SCHEMA = "
                "DATABASE() AND TABLE_NAME = 'accounts'",
                "shard 2: SELECT TABLE_SCHEMA, TABLE_COMMENT FROM information_schema.TABLES WHERE TABLE_SCHEMA = "
                "DATABASE() AND TABLE_NAME = 'accounts'"}));
  // Each shard's statements are printed under its name.
  EXPECT_NE(ddl.str().find("-- on shard 2 (127.0.0.3:3306)\nDROP TABLE IF EXISTS accounts\nCREATE TABLE accounts"),
            std::string::npos)
      << ddl.str();
}

TEST_F(PrepareShards, APreparedBranchOnAShardIsNamedWithTheFrontsDecisionAndNothingIsDropped) {
  fakes[1]->On("XA RECOVER", FakeResult::Rows({"formatID", "gtrid_length", "bqual_length", "data"},
                                              {{"1", "2", "1", "2e1"}}));
  server->OnPrefix("SELECT status FROM mysql.spider_xa", FakeResult::Rows({"status"}, {{"COMMIT"}}));
  const errors::Error err = PrepareData(ctx, *pool, conf, ddl, shards);
  EXPECT_EQ(err.Message(),
            "the shards hold XA branches prepared, whose locks a DROP would wait on and which may hold a part of a "
            "transfer: shard 2 (127.0.0.3:3306) holds '2e','1',1 which the front decided to commit; end each on its "
            "shard (XA COMMIT where the front decided to commit, else XA ROLLBACK; scripts/spider.sh resolve on the "
            "Spider bed), then run prepare again");
  EXPECT_TRUE(Only({"DROP", "CREATE", "INSERT"}).empty());
  // The front's record is looked up over the id's own bytes: it pads the column with zero bytes.
  EXPECT_EQ(Only({"SELECT status"}),
            (std::vector<std::string>{"front: SELECT status FROM mysql.spider_xa WHERE format_id = 1 AND gtrid_length "
                                      "= 2 AND bqual_length = 1 AND LEFT(data, 3) = UNHEX('326531')"}));
}

TEST_F(PrepareShards, AShardsTableOfAnotherApplicationIsRefusedByName) {
  fakes[0]->On("SELECT TABLE_SCHEMA, TABLE_COMMENT FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() "
               "AND TABLE_NAME = 'accounts'",
               FakeResult::Rows({"TABLE_SCHEMA", "TABLE_COMMENT"}, {{"test", "orders of the shop"}}));
  fakes[0]->OnPrefix("SELECT COUNT(*) FROM information_schema.STATISTICS", FakeResult::Rows({"COUNT(*)"}, {{"0"}}));
  const errors::Error err = PrepareData(ctx, *pool, conf, ddl, shards);
  EXPECT_TRUE(err.Message().starts_with("the table test.accounts on shard 1 (127.0.0.2:3306) was not made by this "
                                        "driver"))
      << err.Message();
  EXPECT_TRUE(Only({"DROP", "CREATE", "INSERT"}).empty());
}

TEST_F(PrepareShards, ShardsThatDoNotHoldTheLoadAreNamed) {
  fakes[1]->On("SELECT COUNT(*), SUM(balance) FROM accounts", FakeResult::Rows({"c", "s"}, {{"0", std::nullopt}}));
  EXPECT_EQ(PrepareData(ctx, *pool, conf, ddl, shards).Message(),
            "the front holds 4 accounts with a total of 40, but the shards hold 2 with a total of 20 (shard 1 "
            "(127.0.0.2:3306) 2, shard 2 (127.0.0.3:3306) 0): shard_dsns must name the servers the front's table "
            "lives on");
}

}  // namespace
}  // namespace transfer
