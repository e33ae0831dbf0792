// Rows streamed off the socket while they are read: every row arrives, a reader that stops early or
// a statement that fails leaves the session ready for the next statement, and a cancelled read
// drops its session.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>

#include "tests/support/mariadb_server.h"
#include "pkg/mysql/errors.h"
#include "pkg/mysql/pool.h"

namespace mysql {
namespace {

constexpr int64_t kRows = 50000;  // far more than one network read holds

class StreamTest : public testsupport::CaseWithTable {
 protected:
  StreamTest() : CaseWithTable("s", "id BIGINT PRIMARY KEY, v BIGINT NOT NULL") {}
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(CaseWithTable::SetUp());
    Must(pool->Exec(ctx, fmt::format("INSERT INTO {} SELECT seq, seq * 3 FROM seq_0_to_{}", table, kRows - 1)));
    select = fmt::format("SELECT id, v FROM {} ORDER BY id", table);
  }
  // Reads every row of `select` through `e`, checking each; the number read.
  int64_t ReadAll(Executor& e) {
    int64_t n = 0;
    errors::Error err = e.Stream(ctx, select, [&](Rows& rows) -> errors::Error {
      while (rows.Next()) {
        int64_t id = -1, v = -1;
        if (auto scanErr = rows.Scan(id, v)) return scanErr;
        EXPECT_EQ(id, n);
        EXPECT_EQ(v, 3 * n);
        ++n;
      }
      return rows.Err();
    });
    EXPECT_FALSE(err) << err.Message();
    return n;
  }

  std::string select;
};

TEST_F(StreamTest, EveryRowArrivesThroughEachKindOfExecutor) {
  EXPECT_EQ(ReadAll(*pool), kRows);

  auto conn = pool->Get(ctx);
  ASSERT_TRUE(conn.has_value()) << conn.error().Message();
  const uint64_t id = ConnectionID(*conn);
  EXPECT_EQ(ReadAll(*conn), kRows);
  EXPECT_EQ(ReadAll(*conn), kRows);
  EXPECT_EQ(ConnectionID(*conn), id);

  auto tx = conn->BeginReadOnly(ctx);
  ASSERT_TRUE(tx.has_value()) << tx.error().Message();
  EXPECT_EQ(ReadAll(*tx), kRows);
  EXPECT_FALSE(tx->Commit());
}

TEST_F(StreamTest, ReaderThatStopsEarlyLeavesTheSessionReady) {
  auto conn = pool->Get(ctx);
  ASSERT_TRUE(conn.has_value()) << conn.error().Message();
  const uint64_t id = ConnectionID(*conn);
  int seen = 0;
  errors::Error err = conn->Stream(ctx, select, [&](Rows& rows) -> errors::Error {
    while (seen < 10 && rows.Next()) ++seen;
    return errors::New("enough");
  });
  EXPECT_EQ(err.Message(), "enough");
  EXPECT_EQ(seen, 10);
  // The rest of the result was read off the session, so it answers the next statement.
  EXPECT_EQ(ConnectionID(*conn), id);
  EXPECT_EQ(ReadAll(*conn), kRows);
}

TEST_F(StreamTest, FailedStatementNeverVisitsAndKeepsTheSession) {
  auto conn = pool->Get(ctx);
  ASSERT_TRUE(conn.has_value()) << conn.error().Message();
  const uint64_t id = ConnectionID(*conn);
  bool visited = false;
  errors::Error err = conn->Stream(ctx, "SELECT id FROM no_such_table_here", [&](Rows&) {
    visited = true;
    return errors::Error();
  });
  const ServerError* se = err.Payload<ServerError>();
  ASSERT_NE(se, nullptr) << err.Message();
  EXPECT_EQ(se->Number, 1146);
  EXPECT_FALSE(visited);
  EXPECT_EQ(ConnectionID(*conn), id);

  // A statement without rows hands over an empty result.
  int rowsSeen = 0;
  err = conn->Stream(ctx, "DO 1", [&](Rows& rows) {
    while (rows.Next()) ++rowsSeen;
    return rows.Err();
  });
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(rowsSeen, 0);
}

TEST_F(StreamTest, CancelledReadEndsWithTheCancellationAndDropsTheSession) {
  auto conn = pool->Get(ctx);
  ASSERT_TRUE(conn.has_value()) << conn.error().Message();
  auto [readCtx, cancel] = context::WithCancel(ctx);
  int64_t seen = 0;
  errors::Error rowsErr;
  errors::Error err = conn->Stream(readCtx, select, [&](Rows& rows) {
    while (rows.Next()) {
      if (++seen == 1) cancel();
    }
    rowsErr = rows.Err();
    return rowsErr;
  });
  EXPECT_LT(seen, kRows);
  EXPECT_TRUE(errors::Is(rowsErr, context::Canceled())) << rowsErr.Message();
  EXPECT_TRUE(errors::Is(err, context::Canceled())) << err.Message();
  auto next = conn->Exec(ctx, "DO 1");
  ASSERT_FALSE(next.has_value());
  EXPECT_TRUE(errors::Is(next.error(), ErrConnDone())) << next.error().Message();
  conn->Close();
  // The pool opens a fresh session in its place.
  EXPECT_EQ(ReadAll(*pool), kRows);
}

}  // namespace
}  // namespace mysql
