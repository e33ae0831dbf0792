// The fake server answers as scripted and records what code under test sends.
#include "tests/support/mysql/fake.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/mysql/errors.h"

namespace mysql {
namespace {

using testing::ElementsAre;

TEST(FakeServer, OrderedScriptThenRulesThenDefault) {
  auto server = FakeServer::New();
  auto pool = server->NewPool();
  context::Context ctx;
  // Expect fixes the text that must come next; Push queues an answer without a text, so the XA
  // PREPARE below takes it although no script names that statement.
  server->Expect("XA START 'XID_64','0'");
  server->Push(FakeResult::Rows({"min_commit_ts"}, {{"5000"}}));
  server->On("SELECT 1", FakeResult::Rows({"1"}, {{"1"}}));
  server->OnPrefix("SET innodb_", FakeResult::ServerError(1193, "Unknown system variable"));
  auto conn = pool->Get(ctx);
  ASSERT_TRUE(conn);

  EXPECT_TRUE(conn->Exec(ctx, "XA START 'XID_64','0'"));
  int64_t ts = 0;
  // Scan returns an error, which tests false on success, while Exec returns a result that tests
  // true on success.
  EXPECT_FALSE(conn->QueryRow(ctx, "XA PREPARE 'XID_64','0'").Scan(ts));
  EXPECT_EQ(ts, 5000);
  // The argument is written into the statement before it is sent, so the server records "= 64" and
  // not a placeholder.
  auto set = conn->Exec(ctx, "SET innodb_snapshot_seq = ?", 64);
  ASSERT_FALSE(set.has_value());
  EXPECT_EQ(errors::As<ServerError>(set.error())->Number, 1193);
  int64_t one = 0;
  EXPECT_FALSE(conn->QueryRow(ctx, "SELECT 1").Scan(one));
  EXPECT_TRUE(conn->Exec(ctx, "COMMIT"));  // unscripted: an empty success
  EXPECT_TRUE(conn->Exec(ctx, "SELECT ?", "it's"));

  EXPECT_THAT(server->Texts(),
              ElementsAre("XA START 'XID_64','0'", "XA PREPARE 'XID_64','0'",
                          "SET innodb_snapshot_seq = 64", "SELECT 1", "COMMIT", "SELECT 'it\\'s'"));
  // Both queued entries, one from Expect and one from Push, have been used up.
  EXPECT_EQ(server->Pending(), 0u);
}

TEST(FakeServer, UnexpectedStatementFailsTheStatement) {
  auto server = FakeServer::New();
  auto conn = server->Dial({});
  ASSERT_TRUE(conn);
  server->Expect("XA END 'x'");
  // The mismatch comes back as an ordinary statement error, so code under test meets it like a
  // server failure and the test decides what to make of it.
  auto r = (*conn)->Exec({}, "XA PREPARE 'x'");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(),
            "fake: unexpected statement \"XA PREPARE 'x'\", expected \"XA END 'x'\"");
}

TEST(FakeServer, StrictRefusesUnscripted) {
  auto server = FakeServer::New();
  // Strict mode takes away the empty success that COMMIT gets in the first test.
  server->SetStrict(true);
  auto conn = server->Dial({});
  ASSERT_TRUE(conn);
  EXPECT_FALSE((*conn)->Exec({}, "BEGIN").has_value());
}

TEST(FakeServer, HandlerSeesSessionsApart) {
  auto server = FakeServer::New();
  // Returning nullopt passes the statement on to the other answers, here the default success.
  server->SetHandler([](const FakeStatement& s) -> std::optional<FakeResult> {
    if (s.conn == 2) return FakeResult::ServerError(1213, "Deadlock found");
    return std::nullopt;
  });
  auto pool = server->NewPool();
  context::Context ctx;
  auto a = pool->Get(ctx);
  // Session a is still held, so the pool must dial again, and b becomes the number 2 that the
  // handler looks for.
  auto b = pool->Get(ctx);
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->Exec(ctx, "UPDATE a"));
  EXPECT_FALSE(b->Exec(ctx, "UPDATE b").has_value());
  EXPECT_THAT(server->TextsOf(2), ElementsAre("UPDATE b"));
  // A binding error sends nothing.
  EXPECT_FALSE(a->Exec(ctx, "UPDATE ?").has_value());
  // Still the two updates from above; the placeholder without an argument added nothing.
  EXPECT_EQ(server->Texts().size(), 2u);
}

}  // namespace
}  // namespace mysql
