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

namespace dbsim::test {
namespace {

// What the driver asks of the process list at its start-up recovery, when it settles an XA branch,
// and of the bank's lock holder: every session with its id (the one in its greeting), and what it
// runs; KILL ends a session whose statement waits in the server.
TEST(ProcessList, ShowsEverySessionAndKillEndsOne) {
  TestServer srv(TestOptions());
  auto holder = srv.Connect();
  auto waiter = srv.Connect();
  auto admin = srv.Connect();
  ASSERT_TRUE(holder && waiter && admin);
  PrepareAccounts(*admin, 4, 10);
  const uint64_t waiterId = mysql_thread_id(waiter->raw()), adminId = mysql_thread_id(admin->raw());
  ASSERT_NE(waiterId, 0u) << "the greeting names the session";
  ASSERT_NE(waiterId, adminId);

  QueryResult all = admin->Must("SELECT ID, USER, COMMAND, INFO FROM information_schema.PROCESSLIST");
  EXPECT_EQ(all.rows.size(), 3u);
  for (const auto& row : all.rows) {
    if (std::stoull(*row[0]) == adminId) {
      EXPECT_EQ(*row[2], "Query");
      EXPECT_EQ(*row[3], "SELECT ID, USER, COMMAND, INFO FROM information_schema.PROCESSLIST");
    } else {
      EXPECT_EQ(*row[2], "Sleep");
      EXPECT_FALSE(row[3].has_value());
    }
    EXPECT_EQ(*row[1], "root");
  }

  // A statement waiting for a row lock, as an XA PREPARE behind a backup would.
  holder->Must("XA START 'XID_77','1'");
  holder->Must("SELECT balance FROM accounts WHERE id = 2 FOR UPDATE");
  std::thread blocked([&] {
    QueryResult r = waiter->Q("SELECT balance FROM accounts WHERE id = 2 FOR UPDATE /* 'XID_77','2' */");
    EXPECT_EQ(r.err, 2013u) << r.msg;  // its connection was ended under it
  });
  const std::string running = "SELECT ID FROM information_schema.PROCESSLIST WHERE ID <> CONNECTION_ID() AND INFO "
                              "LIKE '%\\'XID\\_77\\',\\'2\\'%'";
  QueryResult found;
  for (int i = 0; i < 200 && (found = admin->Must(running)).rows.empty(); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(found.rows.size(), 1u);
  EXPECT_EQ(found.Int(), static_cast<int64_t>(waiterId));
  const auto killedAt = std::chrono::steady_clock::now();
  admin->Must("KILL " + std::to_string(waiterId));
  blocked.join();
  EXPECT_LT(std::chrono::steady_clock::now() - killedAt, std::chrono::seconds(1)) << "the lock wait went on";
  const std::string gone = "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = " + std::to_string(waiterId);
  QueryResult left;
  for (int i = 0; i < 200 && (left = admin->Must(gone)).Int() != 0; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(left.Int(), 0);
  EXPECT_TRUE(admin->Must(running).rows.empty());
  EXPECT_EQ(admin->Q("KILL " + std::to_string(waiterId)).err, 1094u);
  EXPECT_EQ(admin->Q("KILL QUERY " + std::to_string(adminId)).err, 1235u);
  EXPECT_EQ(admin->Must("SELECT HOST, TIME FROM information_schema.PROCESSLIST WHERE ID = " +
                        std::to_string(mysql_thread_id(holder->raw())))
                .rows.size(),
            1u);
  holder->Must("XA END 'XID_77','1'");
  holder->Must("XA ROLLBACK 'XID_77','1'");
}

// prepare reads what made a table from its comments; the count at the end sums the versions; the
// bank's lock compares servers by host and port.
TEST(InformationSchema, TablesCommentsSumsAndWhoTheServerIs) {
  TestServer srv(TestOptions());
  auto c = srv.Connect();
  ASSERT_TRUE(c);
  c->Must("USE bank");
  c->Must("CREATE TABLE accounts (id INT PRIMARY KEY, balance INT NOT NULL, version INT NOT NULL DEFAULT '0') "
          "COMMENT 'Created by tallowmere' ENGINE=InnoDB COMMENT='wrapper \"mysql\"' PARTITION BY HASH(id) "
          "(PARTITION p0 COMMENT = 'srv \"b1\"')");
  c->Must("CREATE INDEX index_balance ON accounts (balance) COMMENT 'Created by tallowmere'");
  QueryResult t = c->Must("SELECT TABLE_SCHEMA, TABLE_COMMENT FROM information_schema.TABLES WHERE TABLE_SCHEMA = "
                          "DATABASE() AND TABLE_NAME = 'accounts'");
  ASSERT_EQ(t.rows.size(), 1u);
  EXPECT_EQ(*t.rows[0][0], "bank");
  EXPECT_EQ(*t.rows[0][1], "wrapper \"mysql\"") << "the last comment option wins";
  EXPECT_EQ(c->Must("SELECT COUNT(*) FROM information_schema.STATISTICS WHERE TABLE_SCHEMA = DATABASE() AND "
                    "TABLE_NAME = 'accounts' AND INDEX_NAME = 'index_balance' AND INDEX_COMMENT = 'Created by "
                    "tallowmere'")
                .Int(),
            1);
  EXPECT_TRUE(c->Must("SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_NAME IN ('other', 'x')")
                  .rows.empty());
  EXPECT_EQ(c->Must("SELECT COALESCE(SUM(version), 0) FROM accounts").Int(), 0) << "an empty table sums to 0";
  c->Must("INSERT INTO accounts (id, balance, version) VALUES (1, 5, 3), (2, 5, 4)");
  EXPECT_EQ(c->Must("SELECT COALESCE(SUM(version), 0) FROM accounts").Int(), 7);
  QueryResult who = c->Must("SELECT @@hostname, @@port");
  EXPECT_EQ(*who.rows[0][0], "dbsim");
  EXPECT_EQ(who.Int(0, 1), srv.port());
}

}  // namespace
}  // namespace dbsim::test
