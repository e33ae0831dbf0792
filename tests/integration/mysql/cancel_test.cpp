// Cancellation and lost connections against a real server: a blocked statement is interrupted,
// and a session that was interrupted or lost is never handed out again.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "tests/support/mariadb_server.h"
#include "pkg/mysql/errors.h"
#include "pkg/mysql/pool.h"

namespace mysql {
namespace {

using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

// Polls `pred` until it holds or `limit` passes; returns whether it held.
template <class P>
bool Within(std::chrono::seconds limit, P pred) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

class CancelTest : public testsupport::CaseWithTable {
 protected:
  CancelTest() : CaseWithTable("c", "id INT PRIMARY KEY, v INT") {}
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(CaseWithTable::SetUp());
    auto w = Pool::Open(testsupport::ServerDSN());
    ASSERT_TRUE(w.has_value());
    watcher = *w;  // its own sessions, so that watching never takes one of pool's
    Must(pool->Exec(ctx, fmt::format("INSERT INTO {} VALUES (1, 0)", table)));
  }
  bool SessionExists(uint64_t id) {
    int64_t n = 0;
    auto err = watcher->QueryRow(ctx, "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = ?", id)
                   .Scan(n);
    EXPECT_FALSE(err) << err.Message();
    return n > 0;
  }

  // True once session `id` is running `statement` in the server.
  bool Running(uint64_t id, const std::string& statement) {
    int64_t n = 0;
    auto err = watcher
                   ->QueryRow(ctx,
                              "SELECT COUNT(*) FROM information_schema.PROCESSLIST "
                              "WHERE ID = ? AND COMMAND = 'Query' AND INFO = ?",
                              id, statement)
                   .Scan(n);
    EXPECT_FALSE(err) << err.Message();
    return n > 0;
  }

  std::shared_ptr<Pool> watcher;
};

// A statement blocked in the server (a row-lock wait, a sleep) ends promptly on cancellation
// with the cancellation in its error, and its session is discarded.
TEST_F(CancelTest, BlockedStatementIsInterrupted) {
  struct Case {
    std::string name;
    std::string statement;
    bool lockWait;
  };
  const Case cases[] = {
      {"row lock wait", fmt::format("SELECT v FROM {} WHERE id = 1 FOR UPDATE", table), true},
      {"sleep", "SELECT SLEEP(60)", false},
  };
  auto holder = pool->Get(ctx);
  ASSERT_TRUE(holder.has_value());
  Must(holder->Exec(ctx, "BEGIN"));
  Must(holder->Exec(ctx, fmt::format("SELECT v FROM {} WHERE id = 1 FOR UPDATE", table)));

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto blocked = pool->Get(ctx);
    ASSERT_TRUE(blocked.has_value());
    const uint64_t id = ConnectionID(*blocked);
    Must(blocked->Exec(ctx, "SET SESSION innodb_lock_wait_timeout = 60"));
    const int openBefore = pool->GetStats().open;

    auto [stmtCtx, cancel] = context::WithCancel(ctx);
    auto run = std::async(std::launch::async,
                          [&, c2 = stmtCtx] { return blocked->Query(c2, c.statement); });
    // Wait until the server really is blocked in it.
    ASSERT_TRUE(Within(std::chrono::seconds(30), [&] { return Running(id, c.statement); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // well into the wait
    const auto t0 = Clock::now();
    cancel();
    auto r = run.get();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(errors::Is(r.error(), context::Canceled())) << r.error().Message();
    // Far below the 60 s lock wait: interrupted, not timed out. (The latency goal itself is a
    // benchmark's business; the measured value is recorded here for the record.)
    EXPECT_LT(took, std::chrono::seconds(5));
    RecordProperty("interrupt_ms_" + std::to_string(&c - cases), static_cast<int>(took.count()));
    std::fprintf(stderr, "%s interrupted after %lld ms\n", c.name.c_str(),
                 static_cast<long long>(took.count()));

    auto again = blocked->Exec(ctx, "SELECT 1");
    ASSERT_FALSE(again.has_value());
    EXPECT_THAT(again.error().Message(), HasSubstr("connection is already closed"));
    blocked->Close();
    EXPECT_EQ(pool->GetStats().open, openBefore - 1);
    if (c.lockWait) {
      Must(holder->Exec(ctx, "ROLLBACK"));
    }
    // The server's side of the session ends too.
    EXPECT_TRUE(Within(std::chrono::seconds(60), [&] { return !SessionExists(id); }));
  }
}

TEST_F(CancelTest, AlreadyCancelledSendsNothingAndKeepsTheSession) {
  auto conn = pool->Get(ctx);
  ASSERT_TRUE(conn.has_value());
  const uint64_t id = ConnectionID(*conn);
  auto [done, cancel] = context::WithCancel(ctx);
  cancel();
  auto r = conn->Exec(done, fmt::format("INSERT INTO {} VALUES (2, 0)", table));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(errors::Is(r.error(), context::Canceled()));
  int64_t n = -1;
  ASSERT_FALSE(conn->QueryRow(ctx, fmt::format("SELECT COUNT(*) FROM {}", table)).Scan(n));
  EXPECT_EQ(n, 1);
  EXPECT_EQ(ConnectionID(*conn), id);
}

TEST_F(CancelTest, KilledSessionIsABadConnection) {
  auto conn = pool->Get(ctx);
  ASSERT_TRUE(conn.has_value());
  const uint64_t id = ConnectionID(*conn);
  Must(watcher->Exec(ctx, "KILL ?", id));
  ASSERT_TRUE(Within(std::chrono::seconds(30), [&] { return !SessionExists(id); }));

  auto r = conn->Exec(ctx, "SELECT 1");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(errors::Is(r.error(), ErrBadConn())) << r.error().Message();
  EXPECT_EQ(errors::As<ServerError>(r.error()), nullptr);
  auto again = conn->Exec(ctx, "SELECT 1");
  ASSERT_FALSE(again.has_value());
  EXPECT_THAT(again.error().Message(), HasSubstr("connection is already closed"));
  conn->Close();
  EXPECT_EQ(pool->GetStats().open, 0);
}

// A session killed while idle in the pool is noticed before it is handed out.
TEST_F(CancelTest, IdleSessionKilledMeanwhileIsReplaced) {
  uint64_t id = 0;
  {
    auto conn = pool->Get(ctx);
    ASSERT_TRUE(conn.has_value());
    id = ConnectionID(*conn);
  }
  ASSERT_EQ(pool->GetStats().idle, 1);
  Must(watcher->Exec(ctx, "KILL ?", id));
  ASSERT_TRUE(Within(std::chrono::seconds(30), [&] { return !SessionExists(id); }));
  uint64_t now = 0;
  auto err = pool->QueryRow(ctx, "SELECT CONNECTION_ID()").Scan(now);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_NE(now, id);
}

}  // namespace
}  // namespace mysql
