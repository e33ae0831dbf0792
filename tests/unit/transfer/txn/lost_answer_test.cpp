// Transfers whose session is lost at the prepare or the commit, and plain transactions the server
// aborts at COMMIT: what is sent afterwards, on which session, and what the source of truth and
// the round's failure class say.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "pkg/transfer/core/clock.h"
#include "pkg/transfer/failure/failure.h"
#include "pkg/transfer/txn/transfer.h"
#include "pkg/transfer/txn/xa_settle.h"
#include "tests/support/account_rows.h"
#include "tests/support/manual_clock.h"
#include "tests/unit/transfer/txn/fixture.h"

using namespace std::chrono_literals;

namespace transfer {
namespace {

using txntest::Listing;
using txntest::kUptime;
using txntest::Owner;
using txntest::ProcessList;

// SettleBranch on `clock`, whose time moves to the next wake-up whenever the settling sleeps: its
// retries and bounded waits pass at once, in their order.
errors::Result<BranchEnd> SettleOn(const std::shared_ptr<testsupport::ManualClock>& clock, const context::Context& ctx,
                                   mysql::Pool& pool, const SettleRequest& req) {
  return clock->Drive([&] { return SettleBranch(WithClock(ctx, clock), pool, req); });
}

struct LostAnswer : txntest::TransferFixture {
  void SetUp() override {
    TransferFixture::SetUp();
    conf.enable_cts = true;
  }

  // `text` breaks the session it is sent on, the first time only.
  void LoseConnectionAt(std::string text) {
    server->SetHandler([text, done = std::make_shared<bool>(false)](const mysql::FakeStatement& s)
                           -> std::optional<FakeResult> {
      if (s.text != text || *done) return std::nullopt;
      *done = true;
      return FakeResult::BadConn();
    });
  }
};

TEST_F(LostAnswer, ALostXaCommitIsSettledByXaRecoverBothWays) {
  struct Case {
    std::string name;
    FakeResult listing;
    std::vector<std::string> settling;  // sent on the second session
    std::string found;
  };
  const Case cases[] = {
      {"still prepared: committed at its timestamp", Listing({{1000, 0}, {77, 1}}),
       {kUptime, Owner(101, 102), "KILL 101", ProcessList(101), "XA RECOVER", "SET innodb_commit_seq = 1064", "XA COMMIT 'XID_1000','0'"},
       "committed now"},
      {"no longer listed: the commit went through", Listing({{77, 1}}), {kUptime, Owner(101, 102), "KILL 101", ProcessList(101), "XA RECOVER"},
       "found committed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server->ClearStatements();
    tso = std::make_shared<testsupport::CountingTSO>();
    truth = ssot::NewMemSsot(std::vector<ssot::Record>(10, ssot::Record{1000, 0}));
    server = mysql::FakeServer::New();
    pool = server->NewPool();
    TransferFixture::SetUp();
    LoseConnectionAt("XA COMMIT 'XID_1000','0'");
    server->On("XA RECOVER", c.listing);

    errors::Error err = TransferXA(ctx, Base(), 3, 7, 1, false);
    EXPECT_EQ(Classify(err), FailureClass::kIndeterminate) << err.Message();
    EXPECT_THAT(err.Message(), HasSubstr("XA RECOVER: 'XID_1000','0' " + c.found));
    std::vector<std::string> second;
    for (const auto& s : server->Statements()) {
      if (s.conn != server->Statements().front().conn) second.push_back(s.text);
    }
    EXPECT_EQ(second, c.settling);
    // The move stays recorded: the server committed it either way.
    EXPECT_EQ(BalanceAt(3, 1064), 999);
    EXPECT_EQ(BalanceAt(7, 1064), 1001);
    ExpectAllConnectionsBack();
  }
}

// A one-phase commit whose answer is lost may come back prepared after a crash, holding its rows'
// locks: it is settled towards the commit and then acknowledged; one no longer listed stays in
// doubt, since it committed or was never prepared.
TEST_F(LostAnswer, ALostOnePhaseCommitIsCommittedWhereItCameBackPreparedAndElseInDoubt) {
  for (bool listed : {true, false}) {
    SCOPED_TRACE(listed);
    server = mysql::FakeServer::New();
    pool = server->NewPool();
    tso = std::make_shared<testsupport::CountingTSO>();
    truth = ssot::NewMemSsot(std::vector<ssot::Record>(10, ssot::Record{1000, 0}));
    TransferFixture::SetUp();
    LoseConnectionAt("XA COMMIT 'XID_1000','0' ONE PHASE");
    server->OnPrefix("SELECT id, balance, version FROM accounts WHERE id IN",
                     testsupport::AccountRows({{3, 1000, 0}, {7, 1000, 0}}));
    server->On("XA RECOVER", Listing(listed ? std::vector<std::pair<int64_t, int>>{{1000, 0}}
                                            : std::vector<std::pair<int64_t, int>>{}));
    Services s = Base();
    s.acked = std::make_shared<Acked>(10);
    errors::Error err = TransferXA(ctx, s, 3, 7, 1, true);
    EXPECT_EQ(Classify(err), FailureClass::kIndeterminate) << err.Message();
    const auto texts = server->Texts();
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "XA COMMIT 'XID_1000','0'"), listed ? 1 : 0);
    for (const auto& t : texts) EXPECT_THAT(t, testing::Not(HasSubstr("innodb_commit_seq")));
    EXPECT_EQ(s.acked->Committed(), listed ? 1u : 0u);
    EXPECT_EQ(s.acked->InDoubt(), listed ? 0u : 1u);
  }
}

TEST_F(LostAnswer, ALostPrepareRollsTheBranchBackOnAnotherSession) {
  LoseConnectionAt("XA PREPARE 'XID_1000','0'");
  server->On("XA RECOVER", Listing({{1000, 0}}));
  errors::Error err = TransferXA(ctx, Base(), 3, 7, 1, false);
  EXPECT_EQ(Classify(err), FailureClass::kUnavailable) << err.Message();
  std::vector<std::string> second;
  for (const auto& s : server->Statements()) {
    if (s.conn != 1) second.push_back(s.text);
  }
  EXPECT_THAT(second, ElementsAre(kUptime, Owner(101, 102), "KILL 101", ProcessList(101), "XA RECOVER", "XA ROLLBACK 'XID_1000','0'"));
  for (const auto& t : server->Texts()) EXPECT_THAT(t, testing::Not(HasSubstr("XA COMMIT")));
  // Nothing was recorded: the source of truth has no entry above the start.
  EXPECT_EQ(BalanceAt(3, 5000), 1000);
  ExpectAllConnectionsBack();
}

TEST_F(LostAnswer, ALostPrepareIsNeverPreparedOnlyOnceItsSessionIsGone) {
  // The prepare may still be waiting on a lock on its session: until the process list no longer
  // shows that session, XA RECOVER not listing the branch proves nothing.
  server->SetHandler(txntest::Answering({{"XA PREPARE 'XID_1000','0'", FakeResult::BadConn(), 1},
                                         {ProcessList(101), txntest::Count(1), 2}}));
  server->On("XA RECOVER", Listing({}));
  errors::Error err = TransferXA(ctx, Base(), 3, 7, 1, false);
  EXPECT_EQ(Classify(err), FailureClass::kUnavailable) << err.Message();
  EXPECT_THAT(server->TextsOf(2),
              ElementsAre(kUptime, Owner(101, 102), "KILL 101", ProcessList(101), Owner(101, 102), "KILL 101",
                          ProcessList(101), Owner(101, 102), "KILL 101", ProcessList(101), "XA RECOVER"));
  EXPECT_THAT(log.Matching("left for the next start"), IsEmpty());
  EXPECT_EQ(BalanceAt(3, 5000), 1000);
}

TEST_F(LostAnswer, ACommitTheServerRefusesIsSettledNeverCountedAborted) {
  // Each leaves the branch prepared on a live session, holding its row locks.
  for (uint16_t number : {1290, 1836, 1180, 1317, 1047}) {
    SCOPED_TRACE(number);
    server = mysql::FakeServer::New();
    pool = server->NewPool();
    pool->SetMaxIdleConns(16);
    tso = std::make_shared<testsupport::CountingTSO>();
    truth = ssot::NewMemSsot(std::vector<ssot::Record>(10, ssot::Record{1000, 0}));
    TransferFixture::SetUp();
    server->SetHandler(
        txntest::Answering({{"XA COMMIT 'XID_1000','0'", FakeResult::ServerError(number, "refused"), 1}}));
    server->On("XA RECOVER", Listing({{1000, 0}}));

    errors::Error err = TransferXA(ctx, Base(), 3, 7, 1, false);
    EXPECT_EQ(Classify(err), FailureClass::kIndeterminate) << err.Message();
    EXPECT_THAT(err.Message(), HasSubstr("XA RECOVER: 'XID_1000','0' committed now"));
    EXPECT_THAT(server->TextsOf(2), ElementsAre(kUptime, Owner(101, 102), "KILL 101", ProcessList(101), "XA RECOVER",
                                                "SET innodb_commit_seq = 1064", "XA COMMIT 'XID_1000','0'"));
    EXPECT_EQ(BalanceAt(3, 1064), 999);
    std::vector<mysql::PooledConn> taken;
    for (int i = 0; i < 3; i++) {
      auto conn = pool->Get(ctx);
      ASSERT_TRUE(conn);
      EXPECT_NE(conn->SessionId(), 101u) << "the session that held the prepared branch is pooled again";
      taken.push_back(std::move(*conn));
    }
  }
}

TEST_F(LostAnswer, WhenBranchOnesCommitIsFoundBranchTwoCommitsToo) {
  LoseConnectionAt("XA COMMIT 'XID_1000','1'");
  server->On("XA RECOVER", Listing({}));
  errors::Error err = TransferTwoXA(ctx, Base(), 3, 7, 1);
  EXPECT_EQ(Classify(err), FailureClass::kIndeterminate) << err.Message();
  EXPECT_THAT(err.Message(), HasSubstr("'XID_1000','1' found committed"));
  EXPECT_THAT(server->Texts(), testing::Contains("XA COMMIT 'XID_1000','2'"));
}

TEST_F(LostAnswer, APlainCommitAbortedByTheServerIsRetriedInEveryMode) {
  server->On("COMMIT", FakeResult::ServerError(1213, "Deadlock found when trying to get lock; try restarting"));
  errors::Error err = TransferSimple(ctx, Base(), 3, 7, 1);
  ASSERT_TRUE(err);
  EXPECT_EQ(Classify(err), FailureClass::kAborted);
  EXPECT_FALSE(EndsRun(err, Classify(err), false));
  EXPECT_FALSE(EndsRun(err, Classify(err), true));

  // A plain commit whose answer is lost stays indeterminate: nothing lists it.
  server->On("COMMIT", FakeResult::BadConn());
  err = TransferSimple(ctx, Base(), 3, 7, 1);
  EXPECT_EQ(Classify(err), FailureClass::kIndeterminate);
  EXPECT_TRUE(EndsRun(err, Classify(err), false));
  EXPECT_FALSE(EndsRun(err, Classify(err), true));
  for (const auto& t : server->Texts()) EXPECT_NE(t, "XA RECOVER");
  ExpectAllConnectionsBack();
}

TEST_F(LostAnswer, SettlingWaitsForTheSessionThatStillHoldsTheBranch) {
  // XAER_NOTA for a listed branch: the session that lost its client has not let it go yet.
  auto answers = std::make_shared<std::atomic<int>>(0);
  server->On("XA RECOVER", Listing({{1000, 1}}));
  server->SetHandler([answers](const mysql::FakeStatement& s) -> std::optional<FakeResult> {
    if (s.text != "XA ROLLBACK 'XID_1000','1'") return std::nullopt;
    if (answers->fetch_add(1) < 2) return FakeResult::ServerError(1397, "XAER_NOTA: Unknown XID");
    return FakeResult::Ok();
  });
  SettleRequest req{.id = {1000, 1}, .sessionId = 42, .commit = false, .commitTs = std::nullopt};
  auto clock = std::make_shared<testsupport::ManualClock>();
  auto settled = SettleOn(clock, ctx, *pool, req);
  ASSERT_TRUE(settled.has_value()) << settled.error().Message();
  EXPECT_EQ(*settled, BranchEnd::kRolledBack);
  EXPECT_EQ(answers->load(), 3);

  // Without the ride-through mode the wait is bounded.
  answers->store(-1000);
  req.wait = 30ms;
  const auto start = clock->Now();
  auto gaveUp = SettleOn(clock, ctx, *pool, req);
  EXPECT_EQ(clock->Now() - start, 30ms) << "the last pause is cut to the end of the wait";
  ASSERT_FALSE(gaveUp.has_value());
  EXPECT_THAT(gaveUp.error().Message(), HasSubstr("1397"));
}

TEST_F(LostAnswer, AnOldSessionThatOutlivesTheWaitLeavesTheBranchUnlessPatient) {
  server->On("XA RECOVER", Listing({{1000, 0}}));
  server->SetHandler(txntest::Answering({{ProcessList(42), txntest::Count(1), 6}}));
  SettleRequest req{.id = {1000, 0}, .sessionId = 42, .commit = false, .commitTs = std::nullopt, .wait = 50ms};
  auto clock = std::make_shared<testsupport::ManualClock>();
  const auto start = clock->Now();
  auto gaveUp = SettleOn(clock, ctx, *pool, req);
  const auto took = clock->Now() - start;
  ASSERT_FALSE(gaveUp.has_value());
  EXPECT_THAT(gaveUp.error().Message(), HasSubstr("session 42 of XA branch 'XID_1000','0' is still there after KILL"));
  EXPECT_EQ(took, 50ms);
  for (const auto& t : server->Texts()) EXPECT_NE(t, "XA RECOVER") << "nothing is concluded while it is there";

  // Patient, the settling waits for as long as it takes.
  server->ClearStatements();
  server->SetHandler(txntest::Answering({{ProcessList(42), txntest::Count(1), 6}}));
  req.patient = true;
  auto settled = SettleOn(clock, ctx, *pool, req);
  ASSERT_TRUE(settled.has_value()) << settled.error().Message();
  EXPECT_EQ(*settled, BranchEnd::kRolledBack);
  auto texts = server->Texts();
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "KILL 42"), 7);
  EXPECT_THAT(std::vector<std::string>(texts.end() - 2, texts.end()),
              ElementsAre("XA RECOVER", "XA ROLLBACK 'XID_1000','0'"));

  // A session whose id is unknown proves nothing: no statement is sent.
  server->ClearStatements();
  req.sessionId = 0;
  EXPECT_FALSE(SettleBranch(ctx, *pool, req).has_value());
  EXPECT_THAT(server->Texts(), IsEmpty());
}

TEST_F(LostAnswer, InTheRideThroughModeSettlingOutlastsAnUnreachableServer) {
  server->On("XA RECOVER", Listing({{1000, 0}}));
  server->FailDials(mysql::NewClientError(2003, "Can't connect"));
  SettleRequest req{.id = {1000, 0}, .sessionId = 42, .commit = true, .commitTs = 1064};
  auto once = SettleBranch(ctx, *pool, req);
  ASSERT_FALSE(once.has_value());
  EXPECT_EQ(Classify(once.error()), FailureClass::kUnavailable);

  req.patient = true;
  std::thread back([&] {
    std::this_thread::sleep_for(60ms);
    server->FailDials({});
  });
  auto settled = SettleBranch(ctx, *pool, req);
  back.join();
  ASSERT_TRUE(settled.has_value()) << settled.error().Message();
  EXPECT_EQ(*settled, BranchEnd::kCommitted);
  EXPECT_THAT(server->Texts(), ElementsAre(Owner(42, 101), "KILL 42", ProcessList(42), "XA RECOVER",
                                           "SET innodb_commit_seq = 1064", "XA COMMIT 'XID_1000','0'"));

  // A refusal for good is not retried, and a stopped run ends the wait.
  server->On("XA RECOVER", FakeResult::ServerError(1142, "denied"));
  EXPECT_FALSE(SettleBranch(ctx, *pool, req).has_value());
  server->FailDials(mysql::NewClientError(2003, "Can't connect"));
  pool = server->NewPool();  // no idle session to fall back on
  auto [cctx, cancel] = context::WithCancel(ctx);
  std::thread stop([cancel = cancel] {
    std::this_thread::sleep_for(30ms);
    cancel();
  });
  auto stopped = SettleBranch(cctx, *pool, req);
  stop.join();
  ASSERT_FALSE(stopped.has_value());
  EXPECT_TRUE(errors::Is(stopped.error(), context::Canceled())) << stopped.error().Message();
}

// What settling may conclude, and whom it may KILL, when the server that answers is not the one
// the branch's session knew: restarted since, another node, or the id now someone else's.
TEST_F(LostAnswer, SettlingProvesAnEndOnlyOnTheServerThatPreparedTheBranch) {
  using namespace std::chrono_literals;
  const auto longAgo = std::chrono::steady_clock::now() - 100s;
  const FakeResult upFiveSeconds = FakeResult::Rows({"VARIABLE_VALUE"}, {{"5"}});
  const FakeResult upLong = FakeResult::Rows({"VARIABLE_VALUE"}, {{"1000"}});
  const FakeResult someoneElse = FakeResult::Rows({"ID", "USER", "HOST"}, {{"42", "app", "10.0.0.9:5555"},
                                                                           {"101", "transfer", "127.0.0.1:4001"}});
  struct Case {
    std::string name;
    bool commit, onePhase;
    std::string node;  // the node the branch was prepared on; the server answers as 127.0.0.1:1
    std::optional<FakeResult> uptime, owner;
    bool listed;
    std::optional<BranchEnd> end;  // none: left in doubt
    bool killed;
  };
  const Case cases[] = {
      {"the same server, listed: committed", true, false, "127.0.0.1:1", upLong, std::nullopt, true,
       BranchEnd::kCommitted, true},
      {"restarted since, listed: committed with no KILL", true, false, "127.0.0.1:1", upFiveSeconds, std::nullopt,
       true, BranchEnd::kCommitted, false},
      {"restarted since, not listed: lost or committed, unknown", true, false, "127.0.0.1:1", upFiveSeconds,
       std::nullopt, false, std::nullopt, false},
      {"restarted since, not listed, to roll back: never prepared", false, false, "127.0.0.1:1", upFiveSeconds,
       std::nullopt, false, BranchEnd::kNotPrepared, false},
      {"the id is another user's now: no KILL, unknown", true, false, "127.0.0.1:1", upLong, someoneElse, false,
       std::nullopt, false},
      {"another node answers, listed: committed there", true, false, "127.0.0.1:9", std::nullopt, std::nullopt, true,
       BranchEnd::kCommitted, false},
      {"another node answers, not listed: unknown", true, false, "127.0.0.1:9", std::nullopt, std::nullopt, false,
       std::nullopt, false},
      {"one phase, listed: committed", true, true, "127.0.0.1:1", upLong, std::nullopt, true, BranchEnd::kCommitted,
       true},
      {"one phase, not listed: committed or never prepared, unknown", true, true, "127.0.0.1:1", upLong, std::nullopt,
       false, std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server = mysql::FakeServer::New();
    server->SetNode("127.0.0.1:1");
    pool = server->NewPool();
    TransferFixture::SetUp();
    if (c.uptime) server->On(kUptime, *c.uptime);
    if (c.owner) server->On(Owner(42, 101), *c.owner);
    server->On("XA RECOVER", Listing(c.listed ? std::vector<std::pair<int64_t, int>>{{1000, 0}}
                                              : std::vector<std::pair<int64_t, int>>{}));
    SettleRequest req{.id = {1000, 0}, .sessionId = 42, .node = c.node, .sessionOpened = longAgo,
                      .onePhase = c.onePhase, .commit = c.commit};
    auto settled = SettleBranch(ctx, *pool, req);
    if (c.end) {
      ASSERT_TRUE(settled) << settled.error().Message();
      EXPECT_EQ(*settled, *c.end);
    } else {
      ASSERT_FALSE(settled);
      EXPECT_NE(errors::As<SettleUnproven>(settled.error()), nullptr) << settled.error().Message();
    }
    const auto texts = server->Texts();
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "KILL 42"), c.killed ? 1 : 0) << testing::PrintToString(texts);
  }
}

// The steps of ending a branch's old session that fail: each error names the step and its cause
// once, as the server gave it.
TEST_F(LostAnswer, AFailedStepOfEndingTheOldSessionNamesItsCauseOnce) {
  const FakeResult denied = FakeResult::ServerError(1227, "Access denied; you need the PROCESS privilege", "42000");
  struct Case {
    std::string name;
    std::string failing;
    FakeResult answer;
    std::string message;
  };
  const Case cases[] = {
      {"who owns the session", Owner(42, 101), denied,
       "reading the process list failed: Error 1227 (42000): Access denied; you need the PROCESS privilege"},
      {"the KILL, its session lost", "KILL 42", FakeResult::BadConn(), "KILL 42 failed: driver: bad connection: client error 2013: Lost connection to server during query"},
      {"whether it is gone", ProcessList(42), denied,
       "reading the process list failed: Error 1227 (42000): Access denied; you need the PROCESS privilege"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server->SetHandler(txntest::Answering({{c.failing, c.answer}}));
    const SettleRequest req{.id = {1000, 0}, .sessionId = 42, .commit = false, .commitTs = std::nullopt};
    auto settled = SettleBranch(ctx, *pool, req);
    ASSERT_FALSE(settled.has_value());
    EXPECT_EQ(settled.error().Message(), c.message);
  }
}

}  // namespace
}  // namespace transfer
