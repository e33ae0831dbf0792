// The server through a real client library: logins, commands, and every statement text the
// driver sends, byte for byte.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <thread>

#include "tools/dbsim/tests/client.h"
#include "tools/dbsim/tests/raw_client.h"

namespace dbsim::test {
namespace {

int64_t NowTs() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch()).count();
  return ms << 22;
}

std::string LocalSecondsAgo(int secs) {
  std::time_t t = std::time(nullptr) - secs;
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

TEST(Login, AcceptsOnlyTheConfiguredAccount) {
  Options o = TestOptions();
  o.user = "tester";
  o.password = "s3cret'pw";
  TestServer srv(o);
  struct Case {
    const char* user;
    const char* password;
    unsigned want;  // 0: connects
  } cases[] = {
      {"tester", "s3cret'pw", 0},
      {"tester", "wrong", 1045},
      {"tester", "", 1045},
      {"root", "s3cret'pw", 1045},
      {"", "", 1045},
  };
  for (const auto& c : cases) {
    QueryResult err;
    auto cl = Client::Connect(srv.port(), c.user, c.password, &err);
    if (c.want == 0) {
      ASSERT_NE(cl, nullptr) << c.user << ": " << err.msg;
      EXPECT_EQ(cl->Must("SELECT 1").Int(), 1);
    } else {
      EXPECT_EQ(cl, nullptr) << c.user;
      EXPECT_EQ(err.err, c.want) << err.msg;
      EXPECT_EQ(err.msg.find(c.password[0] ? c.password : "\x01"), std::string::npos)
          << "the password must not be echoed";
    }
  }
}

TEST(Login, EmptyPasswordByDefault) {
  TestServer srv(TestOptions());
  QueryResult err;
  EXPECT_NE(Client::Connect(srv.port(), "root", "", &err), nullptr) << err.msg;
  EXPECT_EQ(Client::Connect(srv.port(), "root", "x", &err), nullptr);
  EXPECT_EQ(err.err, 1045u);
}

TEST(Commands, PingInitDbResetAndUnknownCommand) {
  TestServer srv(TestOptions());
  auto c = srv.Connect();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(mysql_ping(c->raw()), 0);
  EXPECT_EQ(mysql_select_db(c->raw(), "other"), 0);
  EXPECT_EQ(*c->Must("SELECT DATABASE()").rows[0][0], "other");
  c->Must("BEGIN");
  EXPECT_EQ(mysql_reset_connection(c->raw()), 0);
  EXPECT_EQ(c->Must("SELECT @@autocommit").Int(), 1);

  RawClient raw(srv.port());
  ASSERT_TRUE(raw.Login());
  ASSERT_TRUE(raw.SendPacket(std::string("\x04") + "accounts", 0));  // COM_FIELD_LIST
  std::string err = raw.ReadPacket();
  ASSERT_FALSE(err.empty());
  EXPECT_EQ(static_cast<uint8_t>(err[0]), 0xff);
  EXPECT_EQ(static_cast<uint8_t>(err[1]) | (static_cast<uint8_t>(err[2]) << 8), 1047);
  ASSERT_TRUE(raw.SendPacket("\x0e", 0));  // the connection is still usable: COM_PING
  std::string ok = raw.ReadPacket();
  ASSERT_FALSE(ok.empty());
  EXPECT_EQ(ok[0], 0);
}

TEST(Statements, RefusedTextsGiveSyntaxErrors) {
  TestServer srv(TestOptions());
  auto c = srv.Connect();
  ASSERT_NE(c, nullptr);
  struct Case {
    const char* sql;
    unsigned want;
  } cases[] = {
      {"FLY ME TO THE MOON", 1064},
      {"SELECT 'unterminated", 1064},
      {"/* unterminated comment SELECT 1", 1064},
      {"SELECT id FROM accounts WHERE balance = 3", 1064},
      {"SELECT 1; SELECT 2", 1064},
      {"DELETE FROM accounts", 1064},
      {"", 1065},
      {"/* only a comment */", 1065},
      {"SELECT 99999999999999999999", 1064},
      {"SET nonsense_variable = 1", 1193},
      {"SELECT @@no_such_variable", 1193},
      {"SELECT id FROM missing_table", 1146},
  };
  for (const auto& k : cases) {
    QueryResult r = c->Q(k.sql);
    EXPECT_EQ(r.err, k.want) << k.sql << " -> " << r.msg;
  }
  EXPECT_EQ(c->Must("SELECT 1").Int(), 1) << "the session survives refused statements";
}

// Every statement shape the driver sends, in an order that makes each one meaningful.
TEST(Statements, EveryDriverStatementIsAccepted) {
  // Stands for the flashback read, whose moment is only named once the tables exist.
  const std::string kFlashbackNow = "<flashback read as of now>";
  Options o = TestOptions(true, true);
  TestServer srv(o);
  auto c = srv.Connect();
  auto c2 = srv.Connect();
  ASSERT_NE(c, nullptr);
  const std::string ts = std::to_string(NowTs() + 1000);
  const std::string later = std::to_string(NowTs() + (int64_t{5000} << 22));
  const std::string comment = " COMMENT 'Created by tallowmere'";
  const std::string cols =
      " (id INT PRIMARY KEY, balance INT NOT NULL, version INT NOT NULL DEFAULT '0', "
      "gmt_modified TIMESTAMP DEFAULT NOW() ON UPDATE NOW()) ";
  std::vector<std::string> seq = {
      "SET GLOBAL TRANSACTION ISOLATION LEVEL REPEATABLE READ",
      "XA RECOVER",
      "DROP TABLE IF EXISTS accounts",
      "DROP TABLE IF EXISTS accounts",
      "CREATE TABLE accounts" + cols + "ENGINE=InnoDB DEFAULT CHARSET=utf8mb4" + comment,
      "CREATE INDEX index_balance ON accounts (balance)" + comment,
      "DROP TABLE IF EXISTS accounts_000001",
      "CREATE TABLE accounts_000001" + cols + comment,  // empty suffix: two blanks before COMMENT
      "CREATE INDEX index_balance_000001 ON accounts_000001 (balance)" + comment,
      "BEGIN",
      "INSERT INTO accounts (id, balance) VALUES (0, 1000), (2, 1000), (3, 1000), (7, 1000)",
      "INSERT INTO accounts_000001 (id, balance) VALUES (1, 1000), (5, 1000), (9, 1000)",
      "COMMIT",
      "XA START 'XID_" + ts + "','0'",
      "SET innodb_snapshot_seq = " + ts,
      "UPDATE accounts SET balance = balance + 1, version = version + 1 where id = 3",
      "SELECT balance FROM accounts WHERE id = 7 FOR UPDATE",
      "UPDATE accounts SET balance = balance + -1, version = version + 1 where id = 7",
      "XA END 'XID_" + ts + "','0'",
      "SET innodb_prepare_seq = " + ts,
      "XA PREPARE 'XID_" + ts + "','0'",
      "SET innodb_commit_seq = " + later,
      "XA COMMIT 'XID_" + ts + "','0'",
      "XA START 'XID_" + later + "','0'",
      "SELECT balance FROM accounts WHERE id = 2 FOR UPDATE",
      "UPDATE accounts SET balance = balance + -1, version = version + 1 where id = 2",
      "UPDATE accounts SET balance = balance + 1, version = version + 1 where id = 0",
      "XA END 'XID_" + later + "','0'",
      "XA COMMIT 'XID_" + later + "','0' ONE PHASE",
      "BEGIN",
      "SET innodb_snapshot_seq = " + later,
      "SELECT balance FROM accounts WHERE id = 0 FOR UPDATE",
      "COMMIT",
      "START TRANSACTION READ ONLY ",
      "SET innodb_snapshot_seq = " + later,
      "/*0123456789abcdefghij*/SELECT id, balance, version FROM accounts ORDER BY balance",
      "ROLLBACK",
      "START TRANSACTION READ ONLY",
      "SET innodb_snapshot_seq = " + later,
      "ROLLBACK",
      kFlashbackNow,
      "SET PARTITION_HINT = 'p1'",
      "/*0123456789abcdefghij*/SELECT id, balance, version FROM accounts ORDER BY balance",
      "SET PARTITION_HINT = ''",
      "show topology from accounts",
      "SHOW GLOBAL STATUS LIKE 'Applied_index'",
      "SET read_lsn = 1",
      "SELECT id, balance, version FROM accounts WHERE id = 3",
      "/*+ZOAK:SLAVE()*/SELECT id, balance, version FROM accounts WHERE id = 3",
      "/*0123456789abcdefghij*//*+ZOAK:SLAVE()*/SELECT id, balance, version FROM accounts ORDER BY balance",
      "SET GLOBAL innodb_evict_run_now = ON",
      "SET GLOBAL innodb_purge_run_now = ON",
      "SET GLOBAL innodb_heartbeat_seq = " + later,
      "SHOW GLOBAL STATUS LIKE \"Innodb_evicted_map_size\"",
      "SHOW GLOBAL STATUS LIKE \"Innodb_prepared_map_size\"",
      "SHOW GLOBAL STATUS LIKE \"Innodb_purge_trx_id_age\"",
      "XA START 'XID_12345','7'",
      "XA END 'XID_12345','7'",
      "XA PREPARE 'XID_12345','7'",
  };
  for (const auto& s : seq) {
    if (s != kFlashbackNow) {
      c->Must(s);
      continue;
    }
    // A moment named to the second may lie before the table's creation within that second,
    // which the server rightly refuses: read as of the next whole second instead.
    std::this_thread::sleep_until(std::chrono::ceil<std::chrono::seconds>(std::chrono::system_clock::now()));
    c->Must("/*0123456789abcdefghij*/SELECT id, balance, version FROM accounts as of timestamp '" +
            LocalSecondsAgo(0) + "'  ORDER BY balance");
  }
  // Recovery as the driver does it: four columns, then a rollback of each listed branch.
  QueryResult rec = c2->Must("XA RECOVER");
  ASSERT_EQ(rec.columns.size(), 4u);
  ASSERT_EQ(rec.rows.size(), 1u);
  EXPECT_EQ(rec.Int(0, 1), 9);
  EXPECT_EQ(rec.Int(0, 2), 1);
  EXPECT_EQ(*rec.rows[0][3], "XID_123457");
  c.reset();  // the prepared branch outlives its connection
  // Until the server has seen the disconnect the branch is still attached, as in MySQL.
  QueryResult rb;
  for (int i = 0; i < 100 && (rb = c2->Q("XA ROLLBACK 'XID_12345','7'")).err == 1399; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(rb.ok()) << rb.msg;
  EXPECT_TRUE(c2->Must("XA RECOVER").rows.empty());

  QueryResult all = c2->Must("SELECT SUM(balance), COUNT(*) FROM accounts");
  EXPECT_EQ(all.Int(0, 0), 4000);
  EXPECT_EQ(all.Int(0, 1), 4);
  QueryResult row = c2->Must("SELECT id, balance, version FROM accounts WHERE id = 7");
  ASSERT_EQ(row.rows.size(), 1u);
  EXPECT_EQ(row.Int(0, 1), 999);
  EXPECT_EQ(row.Int(0, 2), 1);
  QueryResult topo = c2->Must("show topology from accounts");
  EXPECT_EQ(topo.columns.size(), 7u);
  EXPECT_EQ(topo.rows.size(), 4u);
  EXPECT_EQ(*topo.rows[2][3], "p2");
  QueryResult status = c2->Must("SHOW GLOBAL STATUS LIKE 'Applied_index'");
  ASSERT_EQ(status.rows.size(), 1u);
  EXPECT_EQ(*status.rows[0][0], "Applied_index");
  EXPECT_GT(status.Int(0, 1), 0);
}

TEST(Statements, PrepareAnswersOnlyWhenAPrepareTimestampWasGiven) {
  TestServer srv(TestOptions());
  auto c = srv.Connect();
  PrepareAccounts(*c, 4, 100);
  c->Must("XA START 'a'");
  c->Must("XA END 'a'");
  QueryResult sync = c->Must("XA PREPARE 'a'");
  EXPECT_TRUE(sync.columns.empty()) << "a plain XA PREPARE answers OK, as MySQL does";
  c->Must("XA COMMIT 'a'");
  const int64_t p = NowTs();
  c->Must("XA START 'b'");
  c->Must("UPDATE accounts SET balance = balance + 1, version = version + 1 where id = 1");
  c->Must("XA END 'b'");
  c->Must("SET innodb_prepare_seq = " + std::to_string(p));
  QueryResult async = c->Must("XA PREPARE 'b'");
  ASSERT_EQ(async.rows.size(), 1u);
  EXPECT_GT(async.Int(), p);
  c->Must("XA ROLLBACK 'b'");
}

}  // namespace
}  // namespace dbsim::test
