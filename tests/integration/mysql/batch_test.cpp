// Batches of statements against a real server: in one packet (batchStatements) or one by one, the
// same replies in the same order, the statements after a failure not run, the session usable
// after a refused statement and not after an interrupted one.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "pkg/mysql/errors.h"
#include "pkg/mysql/pool.h"
#include "tests/support/eventually.h"
#include "tests/support/mariadb_server.h"

namespace mysql {
namespace {

using testsupport::ServerDSN;

class BatchTest : public testsupport::CaseWithTable {
 protected:
  BatchTest() : CaseWithTable("batch", "id INT PRIMARY KEY, v VARCHAR(64)") {}
  std::shared_ptr<Pool> Open(bool batches) {
    auto p = Pool::Open(ServerDSN() + (batches ? "?batchStatements=true" : ""));
    EXPECT_TRUE(p.has_value()) << p.error().Message();
    return p ? *p : nullptr;
  }
  std::vector<int64_t> Ids() {
    std::vector<int64_t> ids;
    auto rows = pool->Query(ctx, fmt::format("SELECT id FROM {} ORDER BY id", table));
    EXPECT_TRUE(rows.has_value());
    while (rows && rows->Next()) {
      int64_t id = 0;
      EXPECT_FALSE(rows->Scan(id));
      ids.push_back(id);
    }
    return ids;
  }
};

TEST_F(BatchTest, RepliesComeInOrderAndNothingRunsAfterAFailure) {
  for (bool batches : {false, true}) {
    SCOPED_TRACE(batches ? "one packet" : "one by one");
    Must(pool->Exec(ctx, fmt::format("TRUNCATE TABLE {}", table)));
    auto p = Open(batches);
    ASSERT_NE(p, nullptr);
    auto conn = p->Get(ctx);
    ASSERT_TRUE(conn.has_value()) << conn.error().Message();
    EXPECT_EQ(conn->BatchesStatements(), batches);

    const std::string insert = fmt::format("INSERT INTO {} VALUES (?, ?)", table);
    const std::string select = fmt::format("SELECT id, v FROM {} WHERE id >= ? ORDER BY id", table);
    const std::array<Arg, 2> a1{Arg(int64_t{1}), Arg(std::string("it's; a text"))};
    const std::array<Arg, 2> a2{Arg(int64_t{2}), Arg(int64_t{20})};
    const std::array<Arg, 1> from{Arg(int64_t{1})};
    // A ';' inside a literal does not split the packet.
    const std::array<Statement, 3> ok{Statement{insert, a1}, Statement{insert, a2}, Statement{select, from, true}};
    std::vector<Reply> r = conn->BatchArgs(ctx, ok);
    ASSERT_EQ(r.size(), 3u);
    for (const Reply& reply : r) ASSERT_FALSE(reply.err) << reply.err.Message();
    EXPECT_EQ(r[0].exec.affected, 1u);
    EXPECT_EQ(r[1].exec.affected, 1u);
    std::vector<std::pair<int64_t, std::string>> rows;
    while (r[2].rows.Next()) {
      int64_t id = 0;
      std::string v;
      ASSERT_FALSE(r[2].rows.Scan(id, v));
      rows.emplace_back(id, v);
    }
    EXPECT_EQ(rows, (std::vector<std::pair<int64_t, std::string>>{{1, "it's; a text"}, {2, "20"}}));

    // The second insert repeats a key: refused, and the third statement never runs.
    const std::array<Arg, 2> a3{Arg(int64_t{3}), Arg(int64_t{30})};
    const std::string fourth = fmt::format("INSERT INTO {} VALUES (4, '40')", table);
    const std::array<Statement, 3> failing{Statement{insert, a3}, Statement{insert, a2}, Statement{fourth}};
    r = conn->BatchArgs(ctx, failing);
    ASSERT_EQ(r.size(), 3u);
    EXPECT_FALSE(r[0].err);
    const ServerError* se = r[1].err.Payload<ServerError>();
    ASSERT_NE(se, nullptr) << r[1].err.Message();
    EXPECT_EQ(se->Number, 1062);
    EXPECT_TRUE(errors::Is(r[2].err, ErrNotRun()));
    EXPECT_EQ(Ids(), (std::vector<int64_t>{1, 2, 3}));

    // A refused statement leaves the session as usable as alone.
    int64_t one = 0;
    EXPECT_FALSE(conn->QueryRow(ctx, "SELECT 1").Scan(one));
    EXPECT_EQ(one, 1);
  }
}

// A batch blocked in a row-lock wait ends on cancellation: the replies read before it stand, the
// statement that waited fails with the cancellation, and the session is not pooled again.
TEST_F(BatchTest, ABlockedBatchIsInterrupted) {
  Must(pool->Exec(ctx, fmt::format("INSERT INTO {} VALUES (1, '0')", table)));
  auto holder = pool->Get(ctx);
  ASSERT_TRUE(holder.has_value());
  Must(holder->Exec(ctx, "BEGIN"));
  Must(holder->Exec(ctx, fmt::format("SELECT v FROM {} WHERE id = 1 FOR UPDATE", table)));

  auto p = Open(true);
  ASSERT_NE(p, nullptr);
  auto blocked = p->Get(ctx);
  ASSERT_TRUE(blocked.has_value());
  Must(blocked->Exec(ctx, "SET SESSION innodb_lock_wait_timeout = 60"));
  const uint64_t id = ConnectionID(*blocked);
  const std::string wait = fmt::format("SELECT v FROM {} WHERE id = 1 FOR UPDATE", table);
  const std::array<Statement, 3> batch{Statement{"BEGIN"}, Statement{wait, {}, true}, Statement{"SELECT 2", {}, true}};

  auto [stmtCtx, cancel] = context::WithCancel(ctx);
  auto run = std::async(std::launch::async, [&, c = stmtCtx] { return blocked->BatchArgs(c, batch); });
  ASSERT_TRUE(testsupport::Eventually([&] {
    int64_t n = 0;
    EXPECT_FALSE(pool->QueryRow(ctx,
                                "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = ? AND "
                                "COMMAND = 'Query' AND INFO LIKE '%FOR UPDATE%'",
                                id)
                     .Scan(n));
    return n > 0;
  }));
  cancel();
  std::vector<Reply> r = run.get();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_FALSE(r[0].err) << r[0].err.Message();
  EXPECT_TRUE(errors::Is(r[1].err, context::Canceled())) << r[1].err.Message();
  EXPECT_TRUE(errors::Is(r[2].err, ErrNotRun()));
  auto again = blocked->Exec(ctx, "SELECT 1");
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(errors::Is(again.error(), ErrConnDone())) << again.error().Message();
  Must(holder->Exec(ctx, "ROLLBACK"));
}

}  // namespace
}  // namespace mysql
