// The pool over the fake server: limits, waiting, cancellation, and which sessions come back.
#include "pkg/mysql/pool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <thread>

#include "pkg/mysql/errors.h"
#include "tests/support/eventually.h"
#include "tests/support/mysql/fake.h"
#include "tests/support/pool_wait.h"

namespace mysql {
namespace {

using context::Context;
using testing::ElementsAre;

using testsupport::Eventually;

struct PoolTest : testing::Test {
  std::shared_ptr<FakeServer> server = FakeServer::New();
  std::shared_ptr<Pool> pool = server->NewPool();
  Context ctx;
};

TEST_F(PoolTest, ThirdGetWaitsForAGivenBackSession) {
  pool->SetMaxOpenConns(2);
  auto a = pool->Get(ctx);
  auto b = pool->Get(ctx);
  ASSERT_TRUE(a && b);
  auto third = std::async(std::launch::async, [&] { return pool->Get(ctx); });
  Eventually([&] { return pool->GetStats().waiting == 1; });
  EXPECT_EQ(server->Dials(), 2);
  a->Close();
  auto c = third.get();
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  EXPECT_EQ(server->Dials(), 2);  // handed over, not dialled
  EXPECT_EQ(pool->GetStats().open, 2);
}

// A session setting (the isolation level) is made once per session, before anyone gets it; a
// session that refuses it is never handed out.
TEST_F(PoolTest, EveryNewSessionRunsTheSessionStatementsFirst) {
  pool->SetSessionStatements({"SET SESSION TRANSACTION ISOLATION LEVEL READ COMMITTED", "SET @a = 1"});
  {
    auto a = pool->Get(ctx);
    auto b = pool->Get(ctx);
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(a->Exec(ctx, "SELECT 1"));
  }
  auto again = pool->Get(ctx);  // an idle session: set already
  ASSERT_TRUE(again && again->Exec(ctx, "SELECT 2"));
  EXPECT_THAT(server->TextsOf(1), ElementsAre("SET SESSION TRANSACTION ISOLATION LEVEL READ COMMITTED", "SET @a = 1",
                                              "SELECT 1", "SELECT 2"));
  EXPECT_THAT(server->TextsOf(2), ElementsAre("SET SESSION TRANSACTION ISOLATION LEVEL READ COMMITTED", "SET @a = 1"));
  again->Close();

  server->On("SET @a = 1", FakeResult::ServerError(1193, "Unknown system variable"));
  pool->SetMaxIdleConns(0);
  auto refused = pool->Get(ctx);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "SET @a = 1 failed: Error 1193 (HY000): Unknown system variable");
  EXPECT_NE(errors::As<ServerError>(refused.error()), nullptr);
  EXPECT_EQ(pool->GetStats().open, 0);
  EXPECT_EQ(server->Dials(), 3);
}

TEST_F(PoolTest, CancellationEndsTheWait) {
  pool->SetMaxOpenConns(1);
  auto held = pool->Get(ctx);
  ASSERT_TRUE(held);
  ASSERT_NO_FATAL_FAILURE(testsupport::ExpectCancelEndsTheWait(*pool, ctx));
  EXPECT_EQ(pool->GetStats().waiting, 0);
  // The session held all along is still there for the next caller.
  held->Close();
  ASSERT_TRUE(pool->Get(ctx));
  EXPECT_EQ(server->Dials(), 1);
}

TEST_F(PoolTest, AlreadyCancelledTakesNothing) {
  auto [c, cancel] = context::WithCancel(ctx);
  cancel();
  auto r = pool->Get(c);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(errors::Is(r.error(), context::Canceled()));
  EXPECT_EQ(server->Dials(), 0);
  // A statement on a session under a cancelled context sends nothing and keeps the session.
  auto conn = pool->Get(ctx);
  ASSERT_TRUE(conn);
  EXPECT_FALSE(conn->Exec(c, "SELECT 1").has_value());
  EXPECT_TRUE(server->Texts().empty());
  conn->Close();
  ASSERT_TRUE(pool->Get(ctx));
  EXPECT_EQ(server->Dials(), 1);
}

TEST_F(PoolTest, IdleSessionsAreReusedUpToTheIdleLimit) {
  pool->SetMaxIdleConns(1);
  {
    auto a = pool->Get(ctx);
    auto b = pool->Get(ctx);
    ASSERT_TRUE(a && b);
  }
  EXPECT_EQ(pool->GetStats().idle, 1);
  EXPECT_EQ(pool->GetStats().open, 1);
  auto a = pool->Get(ctx);
  auto b = pool->Get(ctx);
  EXPECT_EQ(server->Dials(), 3);
  // The idle limit never exceeds the open limit.
  pool->SetMaxIdleConns(10);
  pool->SetMaxOpenConns(1);
  a->Close();
  b->Close();
  EXPECT_EQ(pool->GetStats().idle, 1);
  EXPECT_EQ(pool->GetStats().open, 1);
}

TEST_F(PoolTest, BrokenSessionIsClosedNotPooled) {
  server->Expect("UPDATE t SET a = 1", FakeResult::BadConn());
  {
    auto conn = pool->Get(ctx);
    ASSERT_TRUE(conn);
    auto r = conn->Exec(ctx, "UPDATE t SET a = 1");
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(errors::Is(r.error(), ErrBadConn()));
    // Used again, the same session says it is gone.
    auto again = conn->Exec(ctx, "SELECT 1");
    ASSERT_FALSE(again.has_value());
    EXPECT_THAT(again.error().Message(), testing::HasSubstr("connection is already closed"));
  }
  EXPECT_EQ(pool->GetStats().open, 0);
  ASSERT_TRUE(pool->Get(ctx));
  EXPECT_EQ(server->Dials(), 2);
}

// A server error that leaves the session of no further use (a sharded front's XA id for it taken)
// closes it when given back, on every way a statement runs; other errors leave it to be pooled.
TEST_F(PoolTest, ASessionTheBreakerCondemnsIsClosedNotPooled) {
  pool->SetSessionBreaker([](const errors::Error& e) {
    const ServerError* s = errors::As<ServerError>(e);
    return s != nullptr && s->Number == 12605;
  });
  server->OnPrefix("COMMIT", FakeResult::ServerError(12605, "This xid already exists"));
  server->OnPrefix("SELECT bad", FakeResult::ServerError(1146, "no such table"));
  {
    auto conn = pool->Get(ctx);
    ASSERT_TRUE(conn);
    EXPECT_FALSE(conn->Exec(ctx, "SELECT bad").has_value());
  }
  EXPECT_EQ(pool->GetStats().idle, 1) << "an ordinary refusal keeps the session";
  const std::function<void(PooledConn&)> ways[] = {
      [&](PooledConn& c) { EXPECT_FALSE(c.Exec(ctx, "COMMIT").has_value()); },
      [&](PooledConn& c) { EXPECT_FALSE(c.Query(ctx, "COMMIT").has_value()); },
      [&](PooledConn& c) { EXPECT_TRUE(c.Stream(ctx, "COMMIT", [](Rows&) { return errors::Error(); })); },
      [&](PooledConn& c) {
        const Statement batch[] = {{"SELECT 1"}, {"COMMIT"}};
        EXPECT_TRUE(c.BatchArgs(ctx, batch)[1].err);
      },
      [&](PooledConn& c) {
        auto tx = c.BeginReadOnly(ctx);
        ASSERT_TRUE(tx);
        EXPECT_TRUE(tx->Commit());
      },
  };
  for (size_t i = 0; i < std::size(ways); i++) {
    SCOPED_TRACE(i);
    const int dials = server->Dials();
    {
      auto conn = pool->Get(ctx);
      ASSERT_TRUE(conn);
      ways[i](*conn);
    }
    EXPECT_EQ(pool->GetStats().idle, 0);
    ASSERT_TRUE(pool->Get(ctx));
    EXPECT_EQ(server->Dials(), dials + 1) << "the condemned session was handed out again";
  }
}

TEST_F(PoolTest, InterruptedStatementFailsWithCancellationAndIsDiscarded) {
  server->Expect("SELECT * FROM t FOR UPDATE", FakeResult::Block());
  auto [c, cancel] = context::WithCancel(ctx);
  {
    auto conn = pool->Get(ctx);
    ASSERT_TRUE(conn);
    auto q = std::async(std::launch::async, [&, c = c] { return conn->Query(c, "SELECT * FROM t FOR UPDATE"); });
    Eventually([&] { return server->Texts().size() == 1; });
    cancel();
    auto r = q.get();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(errors::Is(r.error(), context::Canceled()));
  }
  EXPECT_EQ(pool->GetStats().open, 0);
}

TEST_F(PoolTest, FailedDialFreesItsSlot) {
  pool->SetMaxOpenConns(1);
  server->FailDials(NewServerError(1045, "28000", "Access denied for user 'u'@'localhost'"));
  auto r = pool->Get(ctx);
  ASSERT_FALSE(r.has_value());
  ASSERT_NE(errors::As<ServerError>(r.error()), nullptr);
  EXPECT_EQ(errors::As<ServerError>(r.error())->Number, 1045);
  EXPECT_EQ(pool->GetStats().open, 0);
  server->FailDials({});
  EXPECT_TRUE(pool->Get(ctx));
}

TEST_F(PoolTest, CloseFailsWaitersAndLaterGets) {
  pool->SetMaxOpenConns(1);
  auto held = pool->Get(ctx);
  ASSERT_TRUE(held);
  auto waiting = std::async(std::launch::async, [&] { return pool->Get(ctx); });
  Eventually([&] { return pool->GetStats().waiting == 1; });
  pool->Close();
  auto r = waiting.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(errors::Is(r.error(), ErrPoolClosed()));
  EXPECT_TRUE(errors::Is(pool->Get(ctx).error(), ErrPoolClosed()));
  held->Close();
  EXPECT_EQ(pool->GetStats().open, 0);
}

TEST_F(PoolTest, PooledConnAndTransactionLifecycle) {
  auto conn = pool->Get(ctx);
  ASSERT_TRUE(conn);
  {
    auto tx = conn->BeginReadOnly(ctx);
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(tx->Query(ctx, "SELECT ?", 1));
    EXPECT_FALSE(tx->Commit());
    auto after = tx->Exec(ctx, "SELECT 2");
    ASSERT_FALSE(after.has_value());
    EXPECT_TRUE(errors::Is(after.error(), ErrTxDone()));
  }
  {
    auto tx = conn->BeginReadOnly(ctx);
    ASSERT_TRUE(tx.has_value());
  }  // not ended: rolled back
  EXPECT_THAT(server->Texts(), ElementsAre("START TRANSACTION READ ONLY", "SELECT 1", "COMMIT",
                                           "START TRANSACTION READ ONLY", "ROLLBACK"));
  conn->Close();
  auto r = conn->Exec(ctx, "SELECT 1");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(errors::Is(r.error(), ErrConnDone()));
}

TEST_F(PoolTest, PoolStatementsGiveTheSessionBackAtOnce) {
  server->On("SELECT v FROM t", FakeResult::Rows({"v"}, {{"5"}}));
  int64_t v = 0;
  ASSERT_FALSE(pool->QueryRow(ctx, "SELECT v FROM t").Scan(v));
  EXPECT_EQ(v, 5);
  ASSERT_TRUE(pool->Exec(ctx, "DELETE FROM t"));
  EXPECT_EQ(pool->GetStats().idle, 1);
  EXPECT_EQ(server->Dials(), 1);
}

// Many threads taking and giving back sessions never hold more than the limit at once.
TEST_F(PoolTest, NeverMoreThanMaxOpen) {
  constexpr int kMax = 3;
  pool->SetMaxOpenConns(kMax);
  pool->SetMaxIdleConns(kMax);
  std::atomic<int> held{0}, peak{0}, failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        auto c = pool->Get(ctx);
        if (!c) {
          ++failures;
          continue;
        }
        int now = ++held;
        int p = peak.load();
        while (now > p && !peak.compare_exchange_weak(p, now)) {
        }
        if (!c->Exec(ctx, "SELECT ?", i)) ++failures;
        --held;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(peak.load(), kMax);
  EXPECT_LE(server->Dials(), kMax);
  EXPECT_EQ(server->Texts().size(), 1600u);
}

}  // namespace
}  // namespace mysql
