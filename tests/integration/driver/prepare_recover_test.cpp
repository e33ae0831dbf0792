// Data preparation, XA recovery and the account readers on a real MariaDB.
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "pkg/mysql/errors.h"
#include "pkg/mysql/pool.h"
#include "pkg/transfer/core/config.h"
#include "pkg/transfer/core/router.h"
#include "pkg/transfer/run/prepare.h"
#include "pkg/transfer/txn/read.h"
#include "pkg/transfer/txn/recover.h"
#include "tests/integration/driver/on_mariadb.h"

namespace transfer {
namespace {

TEST_F(OnMariaDB, PrepareSingleTable) {
  Config conf;
  conf.row_count = 2500;
  conf.initial_balance = 7;
  std::ostringstream ddl;
  ASSERT_FALSE(PrepareData(ctx, *db, conf, ddl));
  EXPECT_EQ(ddl.str(),
            "DROP TABLE IF EXISTS accounts\n"
            "CREATE TABLE accounts (id INT PRIMARY KEY, balance INT NOT NULL, version INT NOT NULL DEFAULT '0', "
            "gmt_modified TIMESTAMP DEFAULT NOW() ON UPDATE NOW()) COMMENT 'Created by tallowmere'\n"
            "CREATE INDEX index_balance ON accounts (balance) COMMENT 'Created by tallowmere'\n");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM accounts"), 2500);
  EXPECT_EQ(Scalar("SELECT SUM(balance) FROM accounts"), 2500 * 7);
  EXPECT_EQ(Scalar("SELECT MAX(id) FROM accounts"), 2499);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM information_schema.statistics WHERE table_schema = DATABASE() AND "
                   "table_name = 'accounts' AND index_name = 'index_balance'"),
            1);
}

// A suffix that ends in a partition clause and brings a table comment of its own, as a Spider
// front's does: the statement is one the server takes, the suffix's comment wins, and the next
// prepare still knows the table for the driver's by its index.
TEST_F(OnMariaDB, PrepareWithAPartitionedSuffixThatBringsItsOwnComment) {
  Config conf;
  conf.row_count = 40;
  conf.initial_balance = 3;
  conf.create_table_suffix = "ENGINE=InnoDB COMMENT='front of the bank' PARTITION BY HASH(id) (PARTITION p0 COMMENT "
                             "= 'first', PARTITION p1 COMMENT = 'second')";
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    std::ostringstream ddl;
    ASSERT_FALSE(PrepareData(ctx, *db, conf, ddl)) << ddl.str();
    EXPECT_EQ(Scalar("SELECT SUM(balance) FROM accounts"), 120);
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM information_schema.PARTITIONS WHERE TABLE_SCHEMA = DATABASE() AND "
                     "TABLE_NAME = 'accounts' AND PARTITION_COMMENT IN ('first', 'second')"),
              2);
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() AND "
                     "TABLE_NAME = 'accounts' AND TABLE_COMMENT = 'front of the bank'"),
              1);
  }
  // Without a comment of the suffix's, the table carries the driver's.
  conf.create_table_suffix = "PARTITION BY HASH(id) PARTITIONS 3";
  std::ostringstream ddl;
  ASSERT_FALSE(PrepareData(ctx, *db, conf, ddl)) << ddl.str();
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() AND "
                   "TABLE_NAME = 'accounts' AND TABLE_COMMENT = 'Created by tallowmere'"),
            1);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM information_schema.PARTITIONS WHERE TABLE_SCHEMA = DATABASE() AND "
                   "TABLE_NAME = 'accounts'"),
            3);
}

// Another application's table of the bank's name is refused and left whole, unless the
// configuration says to drop it.
TEST_F(OnMariaDB, PrepareKeepsATableItDidNotMake) {
  Exec(*db, "DROP TABLE IF EXISTS accounts");
  Exec(*db, "CREATE TABLE accounts (id INT PRIMARY KEY, owner VARCHAR(40), iban VARCHAR(34))");
  Exec(*db, "INSERT INTO accounts VALUES (1, 'ada', 'DE00 0000')");
  Config conf;
  conf.row_count = 10;
  conf.initial_balance = 1;
  std::ostringstream ddl;
  const errors::Error err = PrepareData(ctx, *db, conf, ddl);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find(".accounts was not made by this driver"), std::string::npos) << err.Message();
  EXPECT_EQ(ddl.str(), "") << "nothing was to run";
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM accounts WHERE owner = 'ada'"), 1);

  conf.prepare_drops_foreign_tables = true;
  ASSERT_FALSE(PrepareData(ctx, *db, conf, ddl));
  EXPECT_EQ(Scalar("SELECT SUM(balance) FROM accounts"), 10);
}

TEST_F(OnMariaDB, PrepareMultiTableAndReadItBack) {
  Config conf;
  conf.for_mysql = true;
  conf.partitions = 4;
  conf.row_count = 10;
  conf.initial_balance = 1000;
  conf.create_table_suffix = "ENGINE=NoSuchEngine";  // not applied in this layout
  std::ostringstream ddl;
  ASSERT_FALSE(PrepareData(ctx, *db, conf, ddl)) << ddl.str();
  EXPECT_EQ(ddl.str().find("NoSuchEngine"), std::string::npos);
  EXPECT_EQ(Scalar("SELECT GROUP_CONCAT(id ORDER BY id) = '1,5,9' FROM accounts_000001"), 1);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM accounts_000003"), 2);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM information_schema.statistics WHERE table_schema = DATABASE() AND "
                   "index_name LIKE 'index_balance_00000%'"),
            4);

  Exec(*db, "UPDATE accounts_000002 SET balance = 1 WHERE id = 6");
  auto conn = db->Get(ctx);
  ASSERT_TRUE(conn);
  auto accounts = ReadAccounts(ctx, *conn, {.tables = RouteScan(conf)(), .hint = "/*trace*/", .sessionVar = "SET @x = 1"});
  ASSERT_TRUE(accounts) << accounts.error().Message();
  ASSERT_EQ(accounts->size(), 10u);
  for (int64_t i = 0; i < 10; i++) EXPECT_EQ((*accounts)[i].ID, i);
  EXPECT_EQ((*accounts)[6].Balance, 1);

  auto one = GetAccount(ctx, *conn, "accounts_000001", 5, "");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->ID, 5);
  auto missing = GetAccount(ctx, *conn, "accounts_000001", 6, "");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "[lost rows]Inconsistency Detected: 1 account without a row in accounts_000001 (6)");
}

// Prepares a branch on its own session, which is then closed: the branch outlives it, as a killed
// process's would.
std::vector<std::string> Listed(OnMariaDB& t) {
  std::vector<std::string> out;
  auto rows = t.db->Query(t.ctx, "XA RECOVER");
  EXPECT_TRUE(rows) << rows.error().Message();
  while (rows && rows->Next()) {
    int64_t format = 0, g = 0, b = 0;
    std::string data;
    EXPECT_FALSE(rows->Scan(format, g, b, data));
    out.push_back(data);
  }
  return out;
}

TEST_F(OnMariaDB, RecoverEndsTheDriversBranchesAndLeavesOtherApplicationsAlone) {
  ASSERT_NO_FATAL_FAILURE(PrepareBank(6, 100));
  Exec(*db, "DROP TABLE IF EXISTS app_orders");
  Exec(*db, "CREATE TABLE app_orders (id INT PRIMARY KEY)");

  // A two-branch transfer stopped between its two commits: branch 1 (debit) committed.
  ASSERT_NO_FATAL_FAILURE(PrepareBranch("'XID_41','1'", "UPDATE accounts SET balance = balance - 1 WHERE id = 0"));
  ASSERT_NO_FATAL_FAILURE(PrepareBranch("'XID_41','2'", "UPDATE accounts SET balance = balance + 1 WHERE id = 1"));
  Exec(*db, "XA COMMIT 'XID_41','1'");
  // One stopped after both prepares: both roll back.
  ASSERT_NO_FATAL_FAILURE(PrepareBranch("'XID_42','1'", "UPDATE accounts SET balance = balance - 5 WHERE id = 2"));
  ASSERT_NO_FATAL_FAILURE(PrepareBranch("'XID_42','2'", "UPDATE accounts SET balance = balance + 5 WHERE id = 4"));
  // Another application's transaction, prepared by its transaction manager.
  ASSERT_NO_FATAL_FAILURE(PrepareBranch("'app1'", "INSERT INTO app_orders VALUES (7)"));

  auto recovered = RecoverAll(ctx, *db);
  ASSERT_TRUE(recovered) << recovered.error().Message();
  EXPECT_EQ(recovered->committed, 1);
  EXPECT_EQ(recovered->rolledBack, 2);
  EXPECT_EQ(recovered->foreign, std::vector<std::string>{"'app1','',1"});
  EXPECT_EQ(Scalar("SELECT SUM(balance) FROM accounts"), 600);
  EXPECT_EQ(Scalar("SELECT balance FROM accounts WHERE id = 0"), 99);
  EXPECT_EQ(Scalar("SELECT balance FROM accounts WHERE id = 1"), 101);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM accounts WHERE balance = 100"), 4);

  EXPECT_EQ(Listed(*this), std::vector<std::string>{"app1"});
  Exec(*db, "XA COMMIT 'app1'");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM app_orders WHERE id = 7"), 1) << "the other application's row was lost";
  Exec(*db, "DROP TABLE app_orders");
}

TEST_F(OnMariaDB, ABranchOfALiveSessionIsLeftAloneAndEndedOnceItsSessionIsGone) {
  ASSERT_NO_FATAL_FAILURE(PrepareBank(4, 100));
  // Prepared by a session that is still open, as a run that is still going (or just ending) has.
  auto owner = Branch("'XID_51','0'", "UPDATE accounts SET balance = balance - 1 WHERE id = 3", true);
  ASSERT_TRUE(owner) << owner.error().Message();

  RecoverOptions opts;
  opts.attachedWait = std::chrono::milliseconds(300);
  auto live = RecoverAll(ctx, *db, opts);
  ASSERT_TRUE(live) << live.error().Message();
  EXPECT_EQ(live->attached, std::vector<std::string>{"'XID_51','0'"});
  EXPECT_EQ(Listed(*this), std::vector<std::string>{"XID_510"});

  // Its session goes while recovery waits: the branch is ended within the wait.
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    (void)owner->Exec(ctx, "KILL CONNECTION CONNECTION_ID()");
  });
  opts.attachedWait = std::chrono::seconds(10);
  auto ended = RecoverAll(ctx, *db, opts);
  closer.join();
  ASSERT_TRUE(ended) << ended.error().Message();
  EXPECT_EQ(ended->rolledBack, 1);
  EXPECT_TRUE(ended->attached.empty());
  EXPECT_TRUE(Listed(*this).empty());
  EXPECT_EQ(Scalar("SELECT SUM(balance) FROM accounts"), 400);
}

// Sessions opened while the server's sql_mode holds NO_BACKSLASH_ESCAPES, where a backslash in a
// literal is an ordinary character.
struct NoBackslashEscapes : OnMariaDB {
  std::string savedMode;
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(OnMariaDB::SetUp());
    ASSERT_FALSE(db->QueryRow(ctx, "SELECT @@GLOBAL.sql_mode").Scan(savedMode));
    Exec(*admin, "SET GLOBAL sql_mode = CONCAT(@@GLOBAL.sql_mode, ',NO_BACKSLASH_ESCAPES')");
    db->Close();
    auto opened = mysql::Pool::Open(testsupport::ServerDSN());
    ASSERT_TRUE(opened);
    db = *opened;
  }
  void TearDown() override {
    auto r = admin->Exec(ctx, "SET GLOBAL sql_mode = ?", savedMode);
    EXPECT_TRUE(r) << r.error().Message();
    (void)admin->Exec(ctx, "SET GLOBAL general_log = 0");
  }
};

TEST_F(NoBackslashEscapes, RecoveryEndsTheDriversBranchAndNamesTheOtherExactly) {
  EXPECT_EQ(Scalar("SELECT @@SESSION.sql_mode LIKE '%NO_BACKSLASH_ESCAPES%'"), 1);
  ASSERT_NO_FATAL_FAILURE(PrepareBank(2, 10));
  // In this mode 'it''s\x' is the five characters it's\x.
  ASSERT_NO_FATAL_FAILURE(PrepareBranch("'it''s\\x','q'", "UPDATE accounts SET balance = balance + 9 WHERE id = 0"));
  ASSERT_NO_FATAL_FAILURE(PrepareBranch("'XID_43','0'", "UPDATE accounts SET balance = balance + 1 WHERE id = 1"));

  auto recovered = RecoverAll(ctx, *db);
  ASSERT_TRUE(recovered) << recovered.error().Message();
  EXPECT_EQ(recovered->rolledBack, 1);
  EXPECT_EQ(recovered->foreign, std::vector<std::string>{"X'697427735C78','q',1"});
  EXPECT_EQ(Listed(*this), std::vector<std::string>{"it's\\xq"});
  Exec(*db, "XA ROLLBACK 'it''s\\x','q'");
  EXPECT_EQ(Scalar("SELECT SUM(balance) FROM accounts"), 20);
}

TEST_F(NoBackslashEscapes, ThePartitionHintReachesTheServerWhole) {
  // MariaDB has no partition hint; its general log shows the statement as it arrived, and the
  // literal in it must read back as the name on a session of the same mode.
  Exec(*admin, "SET GLOBAL log_output = 'TABLE'");
  Exec(*admin, "SET GLOBAL general_log = 1");
  auto conn = db->Get(ctx);
  ASSERT_TRUE(conn);
  const std::string name = "it's\\";
  (void)SetPartitionHint(ctx, *conn, name);
  Exec(*admin, "SET GLOBAL general_log = 0");
  std::string sent;
  ASSERT_FALSE(admin->QueryRow(ctx,
                            "SELECT CONVERT(argument USING utf8mb4) FROM mysql.general_log WHERE argument LIKE "
                            "'SET PARTITION_HINT%' ORDER BY event_time DESC LIMIT 1")
                   .Scan(sent));
  Exec(*admin, "TRUNCATE mysql.general_log");
  ASSERT_TRUE(sent.starts_with("SET PARTITION_HINT = ")) << sent;
  std::string read;
  errors::Error err = conn->QueryRow(ctx, "SELECT " + sent.substr(21)).Scan(read);
  EXPECT_FALSE(err) << sent << ": " << err.Message();
  EXPECT_EQ(read, name) << sent;
}

}  // namespace
}  // namespace transfer
