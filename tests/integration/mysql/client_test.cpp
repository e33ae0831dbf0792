// Statements, rows, errors, transactions and pool limits against a real server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <fmt/format.h>

#include "tests/support/mariadb_server.h"
#include "pkg/mysql/errors.h"
#include "pkg/mysql/pool.h"
#include "tests/support/eventually.h"
#include "tests/support/pool_wait.h"

namespace mysql {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::ServerDSN;

using testsupport::Eventually;

class ClientTest : public testsupport::CaseWithTable {
 protected:
  ClientTest() : CaseWithTable("t") {}
};

// Texts that a careless binding would break come back byte for byte, in both escaping modes.
TEST_F(ClientTest, ArgumentsRoundTrip) {
  Must(pool->Exec(ctx, fmt::format("CREATE TABLE {} (id BIGINT AUTO_INCREMENT PRIMARY KEY, "
                                   "big BIGINT UNSIGNED, neg BIGINT, txt VARBINARY(255), note "
                                   "VARCHAR(64) NULL)",
                                   table)));
  const std::vector<std::string> texts = {
      "it's",      "back\\slash", std::string("nul\0byte", 8), "\"dq\" \n\r\x1a", "?",
      "h\xC3\xA9llo \xF0\x9F\x98\x80", "'; DROP TABLE x; --", "\\'", ""};
  auto conn = pool->Get(ctx);
  ASSERT_TRUE(conn.has_value()) << conn.error().Message();
  for (bool noBackslash : {false, true}) {
    SCOPED_TRACE(noBackslash ? "NO_BACKSLASH_ESCAPES" : "default sql_mode");
    if (noBackslash) Must(conn->Exec(ctx, "SET SESSION sql_mode = 'NO_BACKSLASH_ESCAPES'"));
    Must(conn->Exec(ctx, fmt::format("TRUNCATE TABLE {}", table)));
    uint64_t lastId = 0;
    for (const auto& t : texts) {
      auto r = conn->Exec(ctx, fmt::format("INSERT INTO {} (big, neg, txt, note) VALUES (?, ?, ?, ?)", table),
                          uint64_t{18446744073709551615u}, int64_t{-9223372036854775807 - 1}, t, nullptr);
      ASSERT_TRUE(r.has_value()) << r.error().Message();
      EXPECT_EQ(r->affected, 1u);
      EXPECT_GT(r->lastInsertId, lastId);
      lastId = r->lastInsertId;
    }
    auto rows = conn->Query(ctx, fmt::format("SELECT id, big, neg, txt, note FROM {} ORDER BY id", table));
    ASSERT_TRUE(rows.has_value()) << rows.error().Message();
    EXPECT_THAT(rows->Columns(), ::testing::ElementsAre("id", "big", "neg", "txt", "note"));
    size_t i = 0;
    while (rows->Next()) {
      int64_t id = 0, neg = 0;
      uint64_t big = 0;
      std::string txt;
      std::optional<std::string> note = "stale";
      auto err = rows->Scan(id, big, neg, txt, note);
      ASSERT_FALSE(err) << err.Message();
      ASSERT_LT(i, texts.size());
      EXPECT_EQ(txt, texts[i]) << "row " << i;
      EXPECT_EQ(big, 18446744073709551615u);
      EXPECT_EQ(neg, -9223372036854775807 - 1);
      EXPECT_FALSE(note.has_value());
      ++i;
    }
    EXPECT_FALSE(rows->Err());
    EXPECT_EQ(i, texts.size());
    // A "?" inside a literal is sent as it is.
    std::string q;
    ASSERT_FALSE(conn->QueryRow(ctx, "SELECT '?'").Scan(q));
    EXPECT_EQ(q, "?");
  }
}

TEST_F(ClientTest, EmptyResultIsNoRows) {
  Must(pool->Exec(ctx, fmt::format("CREATE TABLE {} (id INT PRIMARY KEY)", table)));
  int64_t id = 0;
  auto err = pool->QueryRow(ctx, fmt::format("SELECT id FROM {} WHERE id = ?", table), 1).Scan(id);
  EXPECT_TRUE(errors::Is(err, ErrNoRows())) << err.Message();
}

TEST_F(ClientTest, ServerErrorsCarryNumberAndState) {
  Must(pool->Exec(ctx, fmt::format("CREATE TABLE {} (id INT PRIMARY KEY)", table)));
  Must(pool->Exec(ctx, fmt::format("INSERT INTO {} VALUES (1)", table)));
  struct Case {
    std::string statement;
    uint16_t number;
    std::string state;
  };
  const Case cases[] = {
      {"SELEC 1", 1064, "42000"},
      {"SELECT * FROM no_such_table_here", 1146, "42S02"},
      {fmt::format("INSERT INTO {} VALUES (1)", table), 1062, "23000"},
      // Server numbers that the client library also uses stay the server's, with their text.
      {"SIGNAL SQLSTATE 'HY000' SET MYSQL_ERRNO = 5013, MESSAGE_TEXT = 'snapshot too old'", 5013,
       "HY000"},
      {"SIGNAL SQLSTATE '45000' SET MYSQL_ERRNO = 2013, MESSAGE_TEXT = 'not really lost'", 2013,
       "45000"},
      {"SIGNAL SQLSTATE 'HY000' SET MYSQL_ERRNO = 5100, MESSAGE_TEXT = 'beyond the client range'",
       5100, "HY000"},
  };
  auto conn = pool->Get(ctx);
  ASSERT_TRUE(conn.has_value());
  const uint64_t id = ConnectionID(*conn);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statement);
    auto r = conn->Exec(ctx, c.statement);
    ASSERT_FALSE(r.has_value());
    const auto* se = errors::As<ServerError>(r.error());
    ASSERT_NE(se, nullptr) << r.error().Message();
    EXPECT_EQ(se->Number, c.number);
    EXPECT_EQ(se->SQLState, c.state);
    EXPECT_EQ(r.error().Message(), fmt::format("Error {} ({}): {}", c.number, c.state, se->Message));
    EXPECT_FALSE(errors::Is(r.error(), ErrBadConn()));
  }
  const errors::Error err =
      conn->Exec(ctx, "SIGNAL SQLSTATE 'HY000' SET MYSQL_ERRNO = 5013, MESSAGE_TEXT = 'snapshot too old'")
          .error();
  const auto* tooOld = errors::As<ServerError>(err);
  ASSERT_NE(tooOld, nullptr);
  EXPECT_EQ(tooOld->Message, "snapshot too old");
  // None of them cost the session.
  EXPECT_EQ(ConnectionID(*conn), id);
}

TEST_F(ClientTest, ReadOnlyTransaction) {
  Must(pool->Exec(ctx, fmt::format("CREATE TABLE {} (id INT PRIMARY KEY)", table)));
  auto conn = pool->Get(ctx);
  ASSERT_TRUE(conn.has_value());
  auto tx = conn->BeginReadOnly(ctx);
  ASSERT_TRUE(tx.has_value()) << tx.error().Message();
  auto w = tx->Exec(ctx, fmt::format("INSERT INTO {} VALUES (1)", table));
  ASSERT_FALSE(w.has_value());
  ASSERT_NE(errors::As<ServerError>(w.error()), nullptr);
  EXPECT_EQ(errors::As<ServerError>(w.error())->Number, 1792);  // read-only transaction
  int64_t n = -1;
  ASSERT_FALSE(tx->QueryRow(ctx, fmt::format("SELECT COUNT(*) FROM {}", table)).Scan(n));
  EXPECT_EQ(n, 0);
  EXPECT_FALSE(tx->Commit());
  EXPECT_TRUE(errors::Is(tx->Exec(ctx, "SELECT 1").error(), ErrTxDone()));
  // The session is usable for writes again.
  Must(conn->Exec(ctx, fmt::format("INSERT INTO {} VALUES (1)", table)));
}

// A session given back in the middle of a transaction would hand that transaction to the next
// caller; it is closed instead.
TEST_F(ClientTest, SessionWithOpenTransactionIsNotPooled) {
  pool->SetMaxIdleConns(4);
  {
    auto c = pool->Get(ctx);
    ASSERT_TRUE(c.has_value());
    Must(c->Exec(ctx, "SELECT 1"));
  }
  EXPECT_EQ(pool->GetStats().idle, 1);
  {
    auto c = pool->Get(ctx);
    ASSERT_TRUE(c.has_value());
    Must(c->Exec(ctx, "BEGIN"));
  }
  EXPECT_EQ(pool->GetStats().idle, 0);
  EXPECT_EQ(pool->GetStats().open, 0);
}

TEST_F(ClientTest, PoolLimitWaitAndCancel) {
  pool->SetMaxOpenConns(2);
  pool->SetMaxIdleConns(2);
  auto a = pool->Get(ctx);
  auto b = pool->Get(ctx);
  ASSERT_TRUE(a.has_value() && b.has_value());
  const uint64_t idA = ConnectionID(*a);
  EXPECT_NE(idA, ConnectionID(*b));

  // A third waits, and a cancel ends its wait.
  ASSERT_NO_FATAL_FAILURE(testsupport::ExpectCancelEndsTheWait(*pool, ctx));

  auto fourth = std::async(std::launch::async, [&] { return pool->Get(ctx); });
  Eventually([&] { return pool->GetStats().waiting == 1; });
  a->Close();
  auto got = fourth.get();
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(ConnectionID(*got), idA);
  EXPECT_EQ(pool->GetStats().open, 2);
}

// Root's: the test user has no right to routines, which the driver never uses.
TEST_F(ClientTest, ProcedureResultsAreDrained) {
  const std::string proc = "p_" + table;
  auto root = Pool::Open(testsupport::RootDSN());
  ASSERT_TRUE(root) << root.error().Message();
  auto& pool = *root;
  Must(pool->Exec(ctx, fmt::format("DROP PROCEDURE IF EXISTS {}", proc)));
  Must(pool->Exec(ctx, fmt::format("CREATE PROCEDURE {}() BEGIN SELECT 1 AS a; SELECT 2 AS b; END", proc)));
  auto conn = pool->Get(ctx);
  ASSERT_TRUE(conn.has_value());
  int64_t a = 0;
  auto err = conn->QueryRow(ctx, fmt::format("CALL {}()", proc)).Scan(a);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(a, 1);
  Must(conn->Exec(ctx, fmt::format("CALL {}()", proc)));
  int64_t three = 0;
  ASSERT_FALSE(conn->QueryRow(ctx, "SELECT 3").Scan(three));
  EXPECT_EQ(three, 3);
  Must(conn->Exec(ctx, fmt::format("DROP PROCEDURE {}", proc)));
}

TEST_F(ClientTest, WrongPasswordIsRefusedWithoutShowingIt) {
  const std::string wrong = "Wr0ngPassw0rd-for-test";
  auto p = Pool::Open(testsupport::DSNWithPassword(wrong));
  ASSERT_TRUE(p.has_value()) << "opening checks only the form";
  auto r = (*p)->Exec(ctx, "SELECT 1");
  ASSERT_FALSE(r.has_value());
  const auto* se = errors::As<ServerError>(r.error());
  ASSERT_NE(se, nullptr) << r.error().Message();
  EXPECT_EQ(se->Number, 1045);
  EXPECT_THAT(r.error().Message(), Not(HasSubstr(wrong)));
  EXPECT_EQ((*p)->GetStats().open, 0);
}

TEST_F(ClientTest, UnixSocket) {
  auto p = Pool::Open(testsupport::DSNWithAddress("unix(" + testsupport::ServerSocket() + ")"));
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  std::string db;
  auto err = (*p)->QueryRow(ctx, "SELECT DATABASE()").Scan(db);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(db, "test");
}

TEST_F(ClientTest, ConnectFailures) {
  struct Case {
    std::string dsn;
    std::string want;
  };
  const Case cases[] = {
      // Nothing listens on port 1.
      {testsupport::DSNWithAddress("tcp(127.0.0.1:1)") + "?timeout=2s", "client error 200"},
      // This server speaks no TLS: asking for it must fail, not fall back to plain text.
      {ServerDSN() + "?tls=skip-verify", "SSL"},
  };
  for (const auto& c : cases) {
    auto p = Pool::Open(c.dsn);
    ASSERT_TRUE(p.has_value());
    auto r = (*p)->Get(ctx);
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().Message(), HasSubstr(c.want));
    EXPECT_EQ(errors::As<ServerError>(r.error()), nullptr);
  }
}

}  // namespace
}  // namespace mysql
