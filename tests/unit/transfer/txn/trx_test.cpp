// The XA and plain transaction wrappers against a scripted server: statements, order, identifiers
// and the errors each step reports.
#include "pkg/transfer/txn/trx.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/transfer/failure/server_errors.h"
#include "tests/unit/transfer/txn/fixture.h"

namespace transfer {
namespace {

using Trx_ = txntest::Fixture;

// With enable_cts off, Start and Commit send just the two XA statements. With it on, a SET follows
// XA START and another goes ahead of XA COMMIT. StartTs and CommitTs report their values in both
// cases, so the switch changes what is sent and not what the wrapper remembers.
TEST_F(Trx_, TimestampsGoToTheServerOnlyWithCts) {
  struct Case {
    bool cts;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {false, {"XA START 'XID_1000','0'", "XA COMMIT 'XID_1000','0'"}},
      {true,
       {"XA START 'XID_1000','0'", "SET innodb_snapshot_seq = 1000", "SET innodb_commit_seq = 5000",
        "XA COMMIT 'XID_1000','0'"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cts);
    server->ClearStatements();
    // A new counter per case makes the first draw 1000 again. Without it the second pass would get
    // a later start timestamp, and the identifier 'XID_1000', which carries that value, would no
    // longer match.
    tso = std::make_shared<testsupport::CountingTSO>();
    conf.enable_cts = c.cts;
    mysql::PooledConn conn = Conn();
    XATrx trx = NewXATrx(ctx, *tso, conn, conf);
    // An errors::Error tests true when it holds a failure, so ASSERT_FALSE on a call means the
    // call must succeed. The same idiom runs through the tests below.
    ASSERT_FALSE(trx.Start());
    EXPECT_EQ(trx.StartTs(), 1000);
    EXPECT_EQ(trx.String(), "[XATrx: 'XID_1000','0']");
    // Commit by itself sends neither XA END nor XA PREPARE, which is why the expected lists go
    // straight from the start statements to the commit ones.
    ASSERT_FALSE(trx.Commit(5000));
    EXPECT_EQ(trx.CommitTs(), 5000);
    EXPECT_THAT(server->Texts(), ElementsAreArray(c.want));
  }
}

// The order matters here: prepare, then draw the commit timestamp, then hook, then commit. Start
// draws 1000 and the commit draw gives 1064, the counter's next value, which the hook receives and
// the SET repeats.
TEST_F(Trx_, SynchronousCommitDrawsItsTimestampAfterThePrepareAndRunsTheHookInBetween) {
  conf.enable_cts = true;
  mysql::PooledConn conn = Conn();
  XATrx trx = NewXATrx(ctx, *tso, conn, conf);
  ASSERT_FALSE(trx.Start());
  std::string lastSentAtDraw;
  // Installed after Start so that the start timestamp's draw is not recorded. At the commit draw
  // it notes the last statement the server had seen, which must be the XA PREPARE.
  tso->onNext = [&] { lastSentAtDraw = server->Texts().back(); };
  std::vector<std::string> sentBeforeHook;
  int64_t hookTs = 0;
  ASSERT_FALSE(trx.PrepareAndCommit([&](int64_t c) {
    hookTs = c;
    // The snapshot is taken inside the hook. Its last entry being XA PREPARE proves that neither
    // the commit timestamp nor XA COMMIT had gone out while the hook could still refuse.
    sentBeforeHook = server->Texts();
    return errors::Error();
  }));
  EXPECT_EQ(hookTs, 1064);
  EXPECT_EQ(lastSentAtDraw, "XA PREPARE 'XID_1000','0'");
  EXPECT_EQ(sentBeforeHook.back(), "XA PREPARE 'XID_1000','0'");
  EXPECT_THAT(server->Texts(),
              ElementsAre("XA START 'XID_1000','0'", "SET innodb_snapshot_seq = 1000", "XA END 'XID_1000','0'",
                          "XA PREPARE 'XID_1000','0'", "SET innodb_commit_seq = 1064", "XA COMMIT 'XID_1000','0'"));
}

// In async mode the second draw, 1064, is sent before XA PREPARE as the prepare timestamp, and the
// commit timestamp comes from the server's reply instead of another draw. The scripted minimum of
// 5000 gives 5064, and the hook, CommitTs and the SET must all agree on it.
TEST_F(Trx_, AsynchronousCommitCommitsJustAboveTheServersMinimum) {
  conf.enable_cts = true;
  conf.enable_async_commit = true;
  server->OnPrefix("XA PREPARE", txntest::MinCommitTs(5000));
  mysql::PooledConn conn = Conn();
  XATrx trx = NewXATrx(ctx, *tso, conn, conf);
  ASSERT_FALSE(trx.Start());
  int64_t hookTs = 0;
  ASSERT_FALSE(trx.PrepareAndCommit([&](int64_t c) {
    hookTs = c;
    return errors::Error();
  }));
  EXPECT_EQ(hookTs, 5064);
  EXPECT_EQ(trx.CommitTs(), 5064);
  EXPECT_THAT(server->Texts(),
              ElementsAre("XA START 'XID_1000','0'", "SET innodb_snapshot_seq = 1000", "XA END 'XID_1000','0'",
                          "SET innodb_prepare_seq = 1064", "XA PREPARE 'XID_1000','0'",
                          "SET innodb_commit_seq = 5064", "XA COMMIT 'XID_1000','0'"));
}

// A minimum of 0 counts as no usable answer. PrepareAndCommit must fail before calling the hook
// and before any commit statement, so XA PREPARE stays the last thing sent.
TEST_F(Trx_, AZeroMinimumCommitTimestampStopsBeforeTheHook) {
  conf.enable_async_commit = true;
  server->OnPrefix("XA PREPARE", txntest::MinCommitTs(0));
  mysql::PooledConn conn = Conn();
  XATrx trx = NewXATrx(ctx, *tso, conn, conf);
  ASSERT_FALSE(trx.Start());
  bool hookRan = false;
  errors::Error err = trx.PrepareAndCommit([&](int64_t) {
    hookRan = true;
    return errors::Error();
  });
  EXPECT_EQ(err.Message(), "invalid min_commit_ts");
  EXPECT_FALSE(hookRan);
  EXPECT_EQ(server->Texts().back(), "XA PREPARE 'XID_1000','0'");
}

// SameAs checks that the very error the hook returned comes back, with no prefix added. No XA
// COMMIT or XA ROLLBACK follows the prepare, so after a refusal it is up to the caller to finish
// the branch.
TEST_F(Trx_, AFailingHookLeavesTheBranchPreparedAndIsReturnedUnchanged) {
  mysql::PooledConn conn = Conn();
  XATrx trx = NewXATrx(ctx, *tso, conn, conf);
  ASSERT_FALSE(trx.Start());
  const errors::Error hookErr = errors::New("hook refused");
  errors::Error err = trx.PrepareAndCommit([&](int64_t) { return hookErr; });
  EXPECT_TRUE(err.SameAs(hookErr));
  EXPECT_EQ(server->Texts().back(), "XA PREPARE 'XID_1000','0'");
}

// PrepareWithTs runs XA END, the SET of the prepare timestamp and XA PREPARE, and stops at the
// first failure. The number of statements sent shows how far it got: a refused SET gives 2 after
// XA START, namely XA END and the SET itself. That SET depends on async mode alone, since
// enable_cts stays off here.
TEST_F(Trx_, PrepareWithTsReportsWhichStepFailed) {
  struct Case {
    std::string name;
    bool async;
    std::function<void(mysql::FakeServer&)> script;
    std::string want;
    size_t sent;  // statements after XA START
  };
  // The 7 in the "prepare seq" message is the timestamp passed in below. An unscripted XA PREPARE
  // succeeds without rows, which is an error too because the minimum commit timestamp must be read
  // from its result. For "not a number" just the prefix is pinned, as the rest is the conversion's
  // own wording.
  const Case cases[] = {
      {"sync wrapper", false, [](mysql::FakeServer&) {}, "async commit only", 0},
      {"xa end", true, [](mysql::FakeServer& s) { s.OnPrefix("XA END", FakeResult::ServerError(1399, "rmfail")); },
       "XA END failed: Error 1399 (HY000): rmfail", 1},
      {"prepare seq", true,
       [](mysql::FakeServer& s) { s.OnPrefix("SET innodb_prepare_seq", FakeResult::ServerError(1193, "unknown")); },
       "set prepare_ts failed: 7 Error 1193 (HY000): unknown", 2},
      {"no result row", true, [](mysql::FakeServer&) {},
       "get XA PREPARE result failed: sql: no rows in result set", 3},
      {"prepare refused", true,
       [](mysql::FakeServer& s) { s.OnPrefix("XA PREPARE", FakeResult::ServerError(1402, "rollback only")); },
       "get XA PREPARE result failed: Error 1402 (HY000): rollback only", 3},
      {"not a number", true,
       [](mysql::FakeServer& s) { s.OnPrefix("XA PREPARE", FakeResult::Rows({"m"}, {{"abc"}})); },
       "get XA PREPARE result failed: ", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own server and pool, so a failure scripted for one case cannot leak into
    // the next.
    auto srv = mysql::FakeServer::New();
    c.script(*srv);
    auto p = srv->NewPool();
    auto conn = p->Get(ctx);
    ASSERT_TRUE(conn);
    conf.enable_async_commit = c.async;
    XATrx trx = NewXATrx(ctx, *tso, *conn, conf);
    ASSERT_FALSE(trx.StartWithTs(1000));
    auto m = trx.PrepareWithTs(7);
    ASSERT_FALSE(m.has_value());
    EXPECT_THAT(m.error().Message(), StartsWith(c.want));
    EXPECT_EQ(srv->Texts().size(), 1 + c.sent);
  }
}

TEST_F(Trx_, APrepareSendsTheServersCauseAlong) {
  conf.enable_async_commit = true;
  server->OnPrefix("XA PREPARE", FakeResult::ServerError(1402, "rollback only"));
  mysql::PooledConn conn = Conn();
  XATrx trx = NewXATrx(ctx, *tso, conn, conf);
  ASSERT_FALSE(trx.Start());
  auto m = trx.PrepareWithTs(7);
  ASSERT_FALSE(m);
  EXPECT_TRUE(IsMySQLError(m.error(), {1402}));
}

TEST_F(Trx_, AChainStopsAtTheFailedStatementAndNamesIt) {
  server->OnPrefix("XA END", FakeResult::ServerError(1399, "rmfail"));
  struct Case {
    std::string name;
    std::function<errors::Error(XATrx&)> op;
  };
  const Case cases[] = {
      {"prepare", [](XATrx& t) { return t.Prepare(); }},
      {"one phase", [](XATrx& t) { return t.CommitOnePhase(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server->ClearStatements();
    mysql::PooledConn conn = Conn();
    XATrx trx = NewXATrx(ctx, *tso, conn, conf);
    ASSERT_FALSE(trx.StartWithTs(1000));
    errors::Error err = c.op(trx);
    EXPECT_EQ(err.Message(), "XA END 'XID_1000','0' failed: Error 1399 (HY000): rmfail");
    EXPECT_TRUE(IsMySQLError(err, {1399}));
    EXPECT_THAT(server->Texts(), ElementsAre("XA START 'XID_1000','0'", "XA END 'XID_1000','0'"));
  }
}

// Even with enable_cts on, the one-phase path sends the snapshot timestamp at the start but no
// innodb_commit_seq before XA COMMIT ... ONE PHASE.
TEST_F(Trx_, OnePhaseCommitSendsNoTimestamp) {
  conf.enable_cts = true;
  mysql::PooledConn conn = Conn();
  XATrx trx = NewXATrx(ctx, *tso, conn, conf);
  ASSERT_FALSE(trx.StartWithTs(1000));
  ASSERT_FALSE(trx.CommitOnePhase());
  EXPECT_THAT(server->Texts(), ElementsAre("XA START 'XID_1000','0'", "SET innodb_snapshot_seq = 1000",
                                           "XA END 'XID_1000','0'", "XA COMMIT 'XID_1000','0' ONE PHASE"));
}

// Failures of XA START and of the timestamp SETs carry no statement prefix, unlike those of XA END
// or XA COMMIT. A failed SET also ends the call: after a refused commit timestamp no XA COMMIT is
// sent, and after a refused snapshot the wrapper does not roll back the XA START by itself.
TEST_F(Trx_, UnchainedFailuresComeBackAsTheServerSentThem) {
  conf.enable_cts = true;
  struct Case {
    std::string name;
    std::string failing;
    std::function<errors::Error(XATrx&)> op;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"xa start", "XA START", [](XATrx& t) { return t.StartWithTs(1000); }, {"XA START 'XID_1000','0'"}},
      {"snapshot", "SET innodb_snapshot_seq", [](XATrx& t) { return t.StartWithTs(1000); },
       {"XA START 'XID_1000','0'", "SET innodb_snapshot_seq = 1000"}},
      {"commit seq", "SET innodb_commit_seq", [](XATrx& t) { return t.Commit(2000); },
       {"SET innodb_commit_seq = 2000"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto srv = mysql::FakeServer::New();
    srv->OnPrefix(c.failing, FakeResult::ServerError(1231, "refused"));
    auto p = srv->NewPool();
    auto conn = p->Get(ctx);
    ASSERT_TRUE(conn);
    XATrx trx = NewXATrx(ctx, *tso, *conn, conf);
    EXPECT_EQ(c.op(trx).Message(), "Error 1231 (HY000): refused");
    EXPECT_THAT(srv->Texts(), ElementsAreArray(c.want));
  }
}

// The counterpart of the unprefixed failures above: an XA COMMIT error names the statement with
// its identifier. With enable_cts off, no SET comes before it.
TEST_F(Trx_, CommitFailureNamesTheCommitStatement) {
  server->OnPrefix("XA COMMIT", FakeResult::ServerError(1397, "unknown xid"));
  mysql::PooledConn conn = Conn();
  XATrx trx = NewXATrx(ctx, *tso, conn, conf);
  ASSERT_FALSE(trx.StartWithTs(1000));
  EXPECT_EQ(trx.Commit(2000).Message(), "XA COMMIT 'XID_1000','0' failed: Error 1397 (HY000): unknown xid");
}

TEST_F(Trx_, RollbackIsQuietOnlyForBranchesAlreadyGone) {
  struct Case {
    std::string name;
    std::optional<FakeResult> end, rollback;
    bool rollbackSent;
    std::string want;  // empty: success
  };
  const Case cases[] = {
      {"clean", std::nullopt, std::nullopt, true, ""},
      {"end 1614, rollback ok", FakeResult::ServerError(1614, "rolled back: deadlock"), std::nullopt, true, ""},
      {"end 1614, rollback 1614", FakeResult::ServerError(1614, "rolled back: deadlock"),
       FakeResult::ServerError(1614, "rolled back: deadlock"), true, ""},
      // Only the server's error number tells; a text that mentions one is no server error.
      {"1614 only in a proxy's text", FakeResult::Error(errors::New("proxy: branch gone (1614)")), std::nullopt,
       false, "XA END in rollback failed: proxy: branch gone (1614)"},
      {"end fails otherwise", FakeResult::ServerError(1399, "rmfail"), std::nullopt, false,
       "XA END in rollback failed: Error 1399 (HY000): rmfail"},
      {"rollback fails otherwise", std::nullopt, FakeResult::ServerError(1399, "rmfail"), true,
       "XA ROLLBACK failed: Error 1399 (HY000): rmfail"},
      {"end 1614, rollback fails otherwise", FakeResult::ServerError(1614, "gone"),
       FakeResult::ServerError(1397, "unknown xid"), true, "XA ROLLBACK failed: Error 1397 (HY000): unknown xid"},
      {"connection lost at end", FakeResult::BadConn(), std::nullopt, false, ""},
      {"connection lost at rollback", std::nullopt, FakeResult::BadConn(), true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto srv = mysql::FakeServer::New();
    if (c.end) srv->OnPrefix("XA END", *c.end);
    if (c.rollback) srv->OnPrefix("XA ROLLBACK", *c.rollback);
    auto p = srv->NewPool();
    auto conn = p->Get(ctx);
    ASSERT_TRUE(conn);
    XATrx trx = NewXATrx(ctx, *tso, *conn, conf);
    ASSERT_FALSE(trx.StartWithTs(1000));
    EXPECT_EQ(trx.Rollback().Message(), c.want);
    std::vector<std::string> want = {"XA START 'XID_1000','0'", "XA END 'XID_1000','0'"};
    if (c.rollbackSent) want.push_back("XA ROLLBACK 'XID_1000','0'");
    EXPECT_THAT(srv->Texts(), ElementsAreArray(want));
  }
}

// A connection that is already closed has no branch left to roll back through it, so Rollback
// reports nothing. A cancelled context is different: the caller must learn that the rollback did
// not happen.
TEST_F(Trx_, RollbackOnAClosedConnectionIsQuietButCancellationIsNot) {
  {
    mysql::PooledConn conn = Conn();
    XATrx trx = NewXATrx(ctx, *tso, conn, conf);
    ASSERT_FALSE(trx.StartWithTs(1000));
    conn.Close();
    EXPECT_FALSE(trx.Rollback());
  }
  {
    auto [cctx, cancel] = context::WithCancel(ctx);
    auto c = pool->Get(cctx);
    ASSERT_TRUE(c);
    XATrx trx = NewXATrx(cctx, *tso, *c, conf);
    ASSERT_FALSE(trx.StartWithTs(2000));
    cancel();
    // Cleared after the start, so the empty list checked below proves that Rollback sent nothing
    // at all under the cancelled context.
    server->ClearStatements();
    errors::Error err = trx.Rollback();
    EXPECT_TRUE(errors::Is(err, context::Canceled())) << err.Message();
    EXPECT_TRUE(server->Texts().empty());
  }
}

// Plain transactions ignore async mode and, even with enable_cts on, send just the snapshot
// timestamp and none for the commit. Rollback keeps no record of the earlier commit and still
// sends ROLLBACK.
TEST_F(Trx_, SimpleTransactionsUseBeginAndCommit) {
  for (bool cts : {false, true}) {
    SCOPED_TRACE(cts);
    server->ClearStatements();
    tso = std::make_shared<testsupport::CountingTSO>();
    conf.enable_cts = cts;
    conf.enable_async_commit = true;  // not for plain transactions
    mysql::PooledConn conn = Conn();
    SimpleTrx trx = NewSimpleTrx(ctx, *tso, conn, conf);
    ASSERT_FALSE(trx.Start());
    EXPECT_EQ(trx.StartTs(), 1000);
    EXPECT_EQ(trx.String(), "[SimpleTrx]");
    ASSERT_FALSE(trx.CommitOnePhase());
    ASSERT_FALSE(trx.Rollback());
    std::vector<std::string> want = {"BEGIN"};
    if (cts) want.push_back("SET innodb_snapshot_seq = 1000");
    want.insert(want.end(), {"COMMIT", "ROLLBACK"});
    EXPECT_THAT(server->Texts(), ElementsAreArray(want));
  }
}

// Errors come back without a prefix, and Rollback does not swallow 1399. The failed BEGIN also
// suppresses the snapshot SET that enable_cts would otherwise add, while ROLLBACK is still sent
// afterwards.
TEST_F(Trx_, SimpleTransactionErrorsAreTheServers) {
  server->On("BEGIN", FakeResult::ServerError(2006, "gone away"));
  server->On("ROLLBACK", FakeResult::ServerError(1399, "rmfail"));
  conf.enable_cts = true;
  mysql::PooledConn conn = Conn();
  SimpleTrx trx = NewSimpleTrx(ctx, *tso, conn, conf);
  EXPECT_EQ(trx.Start().Message(), "Error 2006 (HY000): gone away");
  EXPECT_EQ(trx.Rollback().Message(), "Error 1399 (HY000): rmfail");
  EXPECT_THAT(server->Texts(), ElementsAre("BEGIN", "ROLLBACK"));
}

TEST_F(Trx_, StatementsCarryTheirArguments) {
  // The scripted text has the 5 already in place of the placeholder, so the query gets its row
  // only if the argument was substituted before sending.
  server->On("SELECT balance FROM accounts WHERE id = 5 FOR UPDATE", txntest::Balance(42));
  mysql::PooledConn conn = Conn();
  XATrx trx = NewXATrx(ctx, *tso, conn, conf);
  // Going through the base reference checks that Exec and QueryRow work for callers that know only
  // Trx.
  Trx& t = trx;
  ASSERT_TRUE(t.Exec("UPDATE accounts SET balance = balance + ? where id = ?", -3, 5));
  int64_t b = 0;
  ASSERT_FALSE(t.QueryRow("SELECT balance FROM accounts WHERE id = ? FOR UPDATE", 5).Scan(b));
  EXPECT_EQ(b, 42);
  EXPECT_EQ(server->Texts().front(), "UPDATE accounts SET balance = balance + -3 where id = 5");
}

}  // namespace
}  // namespace transfer
