// Data preparation, XA recovery and the account readers on a real MariaDB.
#include <gtest/gtest.h>

#include <sstream>

#include "mariadb_server.h"
#include "pkg/mysql/pool.h"
#include "pkg/transfer/config.h"
#include "pkg/transfer/prepare.h"
#include "pkg/transfer/read.h"
#include "pkg/transfer/router.h"

namespace transfer {
namespace {

struct OnMariaDB : ::testing::Test {
  std::shared_ptr<mysql::Pool> db;
  context::Context ctx;
  void SetUp() override {
    auto opened = mysql::Pool::Open(mysql::testing::ServerDSN());
    ASSERT_TRUE(opened) << opened.error().Message();
    db = *opened;
  }
  int64_t Scalar(const std::string& query) {
    int64_t v = -1;
    errors::Error err = db->QueryRow(ctx, query).Scan(v);
    EXPECT_FALSE(err) << query << ": " << err.Message();
    return v;
  }
  void Exec(mysql::Executor& on, const std::string& statement) {
    auto r = on.Exec(ctx, statement);
    ASSERT_TRUE(r) << statement << ": " << r.error().Message();
  }
};

TEST_F(OnMariaDB, PrepareSingleTable) {
  Config conf;
  conf.row_count = 2500;
  conf.initial_balance = 7;
  std::ostringstream ddl;
  ASSERT_FALSE(PrepareData(ctx, *db, conf, ddl));
  EXPECT_EQ(ddl.str(),
            "DROP TABLE IF EXISTS accounts\n"
            "CREATE TABLE accounts (id INT PRIMARY KEY, balance INT NOT NULL, version INT NOT NULL DEFAULT '0', "
            "gmt_modified TIMESTAMP DEFAULT NOW() ON UPDATE NOW())  COMMENT 'Created by tallowmere'\n"
            "CREATE INDEX index_balance ON accounts (balance) COMMENT 'Created by tallowmere'\n");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM accounts"), 2500);
  EXPECT_EQ(Scalar("SELECT SUM(balance) FROM accounts"), 2500 * 7);
  EXPECT_EQ(Scalar("SELECT MAX(id) FROM accounts"), 2499);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM information_schema.statistics WHERE table_schema = DATABASE() AND "
                   "table_name = 'accounts' AND index_name = 'index_balance'"),
            1);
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
  auto accounts = GetAccounts(ctx, *conn, RouteScan(conf)(), "/*trace*/", "SET @x = 1");
  ASSERT_TRUE(accounts) << accounts.error().Message();
  ASSERT_EQ(accounts->size(), 10u);
  for (int64_t i = 0; i < 10; i++) EXPECT_EQ((*accounts)[i].ID, i);
  EXPECT_EQ((*accounts)[6].Balance, 1);

  auto one = GetAccount(ctx, *conn, "accounts_000001", 5, "");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->ID, 5);
  auto missing = GetAccount(ctx, *conn, "accounts_000001", 6, "");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "account 6 not found on accounts_000001");
}

TEST_F(OnMariaDB, RecoverEndsBranchesLeftByAnEarlierRunAndKeepsTheTotal) {
  Config conf;
  conf.row_count = 6;
  conf.initial_balance = 100;
  std::ostringstream ddl;
  ASSERT_FALSE(PrepareData(ctx, *db, conf, ddl));
  {
    auto a = db->Get(ctx);
    auto b = db->Get(ctx);
    auto c = db->Get(ctx);
    auto d = db->Get(ctx);
    ASSERT_TRUE(a && b && c && d);
    // A two-branch transfer stopped between its two commits: branch 1 (debit) committed.
    for (auto [conn, xid, sql] : {std::tuple{&*a, "'XID_41','1'", "UPDATE accounts SET balance = balance - 1 WHERE id = 0"},
                                  std::tuple{&*b, "'XID_41','2'", "UPDATE accounts SET balance = balance + 1 WHERE id = 1"},
                                  // One stopped after both prepares: both roll back.
                                  std::tuple{&*c, "'XID_42','1'", "UPDATE accounts SET balance = balance - 5 WHERE id = 2"},
                                  std::tuple{&*d, "'it''s\\\\x','q'", "UPDATE accounts SET balance = balance + 9 WHERE id = 3"}}) {
      Exec(*conn, std::string("XA START ") + xid);
      Exec(*conn, sql);
      Exec(*conn, std::string("XA END ") + xid);
      Exec(*conn, std::string("XA PREPARE ") + xid);
    }
    Exec(*a, "XA COMMIT 'XID_41','1'");
    auto e = db->Get(ctx);
    ASSERT_TRUE(e);
    Exec(*e, "XA START 'XID_42','2'");
    Exec(*e, "UPDATE accounts SET balance = balance + 5 WHERE id = 4");
    Exec(*e, "XA END 'XID_42','2'");
    Exec(*e, "XA PREPARE 'XID_42','2'");
    // The sessions end without a word, as a killed driver's would.
    for (auto* conn : {&*a, &*b, &*c, &*d, &*e}) {
      (void)conn->Exec(ctx, "SELECT 1");
    }
  }
  db->Close();
  auto reopened = mysql::Pool::Open(mysql::testing::ServerDSN());
  ASSERT_TRUE(reopened);
  db = *reopened;
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM (SELECT 1) x"), 1);
  ASSERT_FALSE(RecoverAll(ctx, *db));
  EXPECT_EQ(Scalar("SELECT SUM(balance) FROM accounts"), 600);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM accounts WHERE balance = 100"), 4);
  EXPECT_EQ(Scalar("SELECT balance FROM accounts WHERE id = 0"), 99);
  EXPECT_EQ(Scalar("SELECT balance FROM accounts WHERE id = 1"), 101);
  auto left = db->Query(ctx, "XA RECOVER");
  ASSERT_TRUE(left);
  EXPECT_FALSE(left->Next()) << "every branch ended";
}

}  // namespace
}  // namespace transfer
