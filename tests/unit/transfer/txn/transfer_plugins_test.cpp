// The four transfer kinds against a scripted server and a real source of truth: their timestamp
// protocols, what each reports to the source of truth, and their failures.
#include "pkg/transfer/txn/transfer_plugins.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <utility>

#include "pkg/transfer/run/catalogue.h"
#include "pkg/transfer/txn/transfer.h"
#include "tests/unit/transfer/txn/fixture.h"

namespace transfer {
namespace {

// Runs the four transfer kinds from start to commit over a fake server, a counting timestamp
// source and an in-memory source of truth. The first timestamp drawn is 1000 and the next 1064;
// the first names the transaction, and later ones serve prepare or commit. The kinds that report
// do so before their commit is sent, so a refusal there still prevents the commit. Tests read the
// truth back at a chosen timestamp, compare the statements sent, and check that the connections
// were returned. Services are built by Base from the fixture's members, so a test that replaces
// one must do so before calling it.
constexpr int64_t kLatest = std::numeric_limits<int64_t>::max() / 2;

struct Plugins : txntest::TransferFixture {};

TEST_F(Plugins, BasicTransferWithAsyncCommitAndCts) {
  conf.enable_cts = true;
  conf.enable_async_commit = true;
  server->OnPrefix("XA PREPARE", txntest::MinCommitTs(5000));
  ASSERT_FALSE(TransferXA(ctx, Base(), 3, 7, 1, false));
  EXPECT_THAT(server->Texts(),
              ElementsAre("XA START 'XID_1000','0'", "SET innodb_snapshot_seq = 1000",
                          "SELECT balance FROM accounts WHERE id = 3 FOR UPDATE",
                          "UPDATE accounts SET balance = balance + -1, version = version + 1 where id = 3",
                          "UPDATE accounts SET balance = balance + 1, version = version + 1 where id = 7",
                          "XA END 'XID_1000','0'", "SET innodb_prepare_seq = 1064", "XA PREPARE 'XID_1000','0'",
                          "SET innodb_commit_seq = 5064", "XA COMMIT 'XID_1000','0'"));
  // Recorded under exactly the commit timestamp the server got.
  EXPECT_EQ(BalanceAt(3, 5000), 1000);
  EXPECT_EQ(BalanceAt(3, 5064), 999);
  EXPECT_EQ(BalanceAt(7, 5064), 1001);
  ExpectAllConnectionsBack();
}

TEST_F(Plugins, BasicAndOnePhaseTransfersRecordUnderTheirCommitTimestamp) {
  struct Case {
    bool onePhase;
    std::vector<std::string> tail;  // after the body
  };
  const Case cases[] = {
      {false, {"XA END 'XID_1000','0'", "XA PREPARE 'XID_1000','0'", "XA COMMIT 'XID_1000','0'"}},
      {true, {"XA END 'XID_1000','0'", "XA COMMIT 'XID_1000','0' ONE PHASE"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.onePhase);
    server->ClearStatements();
    tso = std::make_shared<testsupport::CountingTSO>();
    truth = ssot::NewMemSsot(std::vector<ssot::Record>(10, ssot::Record{1000, 0}));
    ASSERT_FALSE(TransferXA(ctx, Base(), 7, 3, 1, c.onePhase));
    auto texts = server->Texts();
    ASSERT_EQ(texts.size(), 4 + c.tail.size());
    EXPECT_EQ(texts[0], "XA START 'XID_1000','0'");
    EXPECT_EQ(std::vector<std::string>(texts.begin() + 4, texts.end()), c.tail);
    // The commit timestamp is the next one drawn after the start: 1064.
    EXPECT_EQ(BalanceAt(7, 1000), 1000);
    EXPECT_EQ(BalanceAt(7, 1064), 999);
    EXPECT_EQ(BalanceAt(3, 1064), 1001);
  }
}

TEST_F(Plugins, TwoBranchesShareOneGlobalIdOnTwoConnections) {
  for (bool async : {false, true}) {
    SCOPED_TRACE(async);
    auto srv = mysql::FakeServer::New();
    srv->OnPrefix("SELECT balance", txntest::Balance(1000));
    srv->SetHandler([](const mysql::FakeStatement& s) -> std::optional<FakeResult> {
      if (s.text.starts_with("XA PREPARE")) return txntest::MinCommitTs(s.conn == 1 ? 6000 : 5000);
      return std::nullopt;
    });
    pool = srv->NewPool();
    tso = std::make_shared<testsupport::CountingTSO>();
    truth = ssot::NewMemSsot(std::vector<ssot::Record>(10, ssot::Record{1000, 0}));
    conf.enable_cts = true;
    conf.enable_async_commit = async;
    conf.enable_ssot = true;
    ASSERT_FALSE(TransferTwoXA(ctx, Base(), 7, 3, 1));
    std::vector<std::string> one = {"XA START 'XID_1000','1'", "SET innodb_snapshot_seq = 1000",
                                    "SELECT balance FROM accounts WHERE id = 7 FOR UPDATE",
                                    "UPDATE accounts SET balance = balance + -1, version = version + 1 where id = 7",
                                    "XA END 'XID_1000','1'"};
    std::vector<std::string> two = {"XA START 'XID_1000','2'", "SET innodb_snapshot_seq = 1000",
                                    "UPDATE accounts SET balance = balance + 1, version = version + 1 where id = 3",
                                    "XA END 'XID_1000','2'"};
    // Async: one prepare timestamp for both, commit above the larger minimum. Sync: drawn after
    // both prepares.
    const int64_t commitTs = async ? 6064 : 1064;
    for (auto* branch : {&one, &two}) {
      const std::string xid = branch == &one ? "'XID_1000','1'" : "'XID_1000','2'";
      if (async) branch->push_back("SET innodb_prepare_seq = 1064");
      branch->push_back("XA PREPARE " + xid);
      branch->push_back(fmt::format("SET innodb_commit_seq = {}", commitTs));
      branch->push_back("XA COMMIT " + xid);
    }
    EXPECT_EQ(srv->TextsOf(1), one);
    EXPECT_EQ(srv->TextsOf(2), two);
    // Branch 2 commits only after branch 1 did.
    EXPECT_EQ(srv->Statements().back().text, "XA COMMIT 'XID_1000','2'");
    EXPECT_EQ(BalanceAt(7, commitTs), 999);
    ExpectAllConnectionsBack();
  }
}

TEST_F(Plugins, SimpleTransfersUseBeginAndCommit) {
  conf.enable_cts = true;
  conf.enable_ssot = true;
  ASSERT_FALSE(TransferSimple(ctx, Base(), 3, 7, 1));
  EXPECT_THAT(server->Texts(),
              ElementsAre("BEGIN", "SET innodb_snapshot_seq = 1000",
                          "SELECT balance FROM accounts WHERE id = 3 FOR UPDATE",
                          "UPDATE accounts SET balance = balance + -1, version = version + 1 where id = 3",
                          "UPDATE accounts SET balance = balance + 1, version = version + 1 where id = 7", "COMMIT"));
}

TEST_F(Plugins, EachKindReportsToTheSourceOfTruthAsItShould) {
  struct Case {
    std::string name;
    bool enableSsot;
    // The flag matters for the transfer over two XA branches alone. The basic and one-phase kinds
    // report whatever it says, and the simple kind reports in neither case.
    bool reported;
  };
  const Case cases[] = {
      {"transfer_basic", false, true},       {"transfer_basic", true, true},
      {"transfer_one_phase", false, true},   {"transfer_one_phase", true, true},
      {"transfer_two_xa", false, false},     {"transfer_two_xa", true, true},
      {"transfer_simple", false, false},     {"transfer_simple", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} enable_ssot={}", c.name, c.enableSsot));
    truth = ssot::NewMemSsot(std::vector<ssot::Record>(2, ssot::Record{1000, 0}));
    // Matches the two records of the truth, so that a round can only pick accounts 0 and 1.
    conf.row_count = 2;
    conf.enable_ssot = c.enableSsot;
    const Services services = Base();
    std::unique_ptr<Plugin> p = NewPlugin(c.name, services);
    ASSERT_TRUE(p);
    ASSERT_EQ(p->Name(), c.name);
    for (int i = 0; i < 5; i++) ASSERT_FALSE(p->Round(ctx, "trace"));
    // Reads at half the int64_t range, far beyond the timestamps drawn here, and so gets the
    // newest entry of each account.
    auto a = truth->Query(0, kLatest), b = truth->Query(1, kLatest);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->Version, c.reported ? 5 : 0);  // each round moves between the only two accounts
    EXPECT_EQ(b->Version, c.reported ? 5 : 0);
    // Holds whichever way each round moved its unit, while the versions above count the rounds.
    EXPECT_EQ(a->Balance + b->Balance, 2000);
    ExpectAllConnectionsBack();
  }
}

TEST_F(Plugins, AnEmptySourceAccountEndsTheRoundQuietly) {
  server->On("SELECT balance FROM accounts WHERE id = 3 FOR UPDATE", txntest::Balance(0));
  for (bool onePhase : {false, true}) {
    server->ClearStatements();
    ASSERT_FALSE(TransferXA(ctx, Base(), 3, 7, 1, onePhase));
    EXPECT_EQ(server->Texts().back(), "XA ROLLBACK 'XID_1000','0'");
    tso = std::make_shared<testsupport::CountingTSO>();
  }
  server->ClearStatements();
  ASSERT_FALSE(TransferTwoXA(ctx, Base(), 3, 7, 1));
  EXPECT_THAT(server->TextsOf(1).back(), StartsWith("XA ROLLBACK"));
  EXPECT_EQ(BalanceAt(3, kLatest), 1000);
  EXPECT_EQ(truth->Query(3, kLatest)->Version, 0);
  ExpectAllConnectionsBack();
}

// A source of truth that refuses the next transfer: it already holds a later entry.
void Poison(ssot::Source& truth) { ASSERT_FALSE(truth.Transfer(3, 7, 0, kLatest)); }

TEST_F(Plugins, FailuresSayWhereTheyHappenedAndGiveConnectionsBack) {
  using Fn = std::function<errors::Error(const context::Context&, const Services&)>;
  const Fn basic = [](auto& c, auto& p) { return TransferXA(c, p, 3, 7, 1, false); };
  const Fn onePhase = [](auto& c, auto& p) { return TransferXA(c, p, 3, 7, 1, true); };
  const Fn twoXA = [](auto& c, auto& p) { return TransferTwoXA(c, p, 3, 7, 1); };
  const Fn simple = [](auto& c, auto& p) { return TransferSimple(c, p, 3, 7, 1); };
  struct Case {
    std::string name;
    Fn fn;
    std::function<void(mysql::FakeServer&, ssot::Source&, Config&)> arrange;
    std::string want;           // the message starts with this
    std::string notSentPrefix;  // no statement with this prefix was sent
  };
  const errors::Error refused = errors::New("refused");
  const Case cases[] = {
      {"no connection", basic, [&](auto& s, auto&, auto&) { s.FailDials(refused); }, "new connection failed: refused",
       ""},
      {"no connection, two xa", twoXA, [&](auto& s, auto&, auto&) { s.FailDials(refused); },
       "new connection failed: refused", ""},
      {"xa start", basic, [](auto& s, auto&, auto&) { s.OnPrefix("XA START", FakeResult::ServerError(1399, "x")); },
       "create trx failed: Error 1399", "SELECT"},
      {"second branch start", twoXA,
       [](auto& s, auto&, auto&) { s.On("XA START 'XID_1000','2'", FakeResult::ServerError(1399, "x")); },
       "create trx failed: Error 1399", "SELECT"},
      {"begin", simple, [](auto& s, auto&, auto&) { s.On("BEGIN", FakeResult::ServerError(2006, "gone")); },
       "create trx failed: Error 2006", "SELECT"},
      {"body error comes back unchanged", basic,
       [](auto& s, auto&, auto&) { s.OnPrefix("UPDATE", FakeResult::ServerError(1205, "wait")); },
       "update balance failed: Error 1205", "XA PREPARE"},
      {"source of truth in the hook", basic, [](auto&, auto& t, auto&) { Poison(t); },
       "failed to commit: unexpected commitTs", "XA COMMIT"},
      {"source of truth before one phase", onePhase, [](auto&, auto& t, auto&) { Poison(t); },
       "failed to update ssot: unexpected commitTs", "XA END"},
      {"source of truth, two xa", twoXA, [](auto&, auto& t, auto& c) {
         Poison(t);
         c.enable_ssot = true;
       },
       "failed to update ssot: unexpected commitTs", "XA COMMIT"},
      {"prepare", basic, [](auto& s, auto&, auto&) { s.OnPrefix("XA PREPARE", FakeResult::ServerError(1402, "x")); },
       "failed to commit: XA PREPARE 'XID_1000','0' failed: Error 1402", "XA COMMIT"},
      {"one phase commit", onePhase,
       [](auto& s, auto&, auto&) { s.OnPrefix("XA COMMIT", FakeResult::ServerError(1402, "x")); },
       "failed to commit: XA COMMIT 'XID_1000','0' ONE PHASE failed: Error 1402", "XA ROLLBACK"},
      {"prepare, two xa", twoXA,
       [](auto& s, auto&, auto&) { s.On("XA END 'XID_1000','2'", FakeResult::ServerError(1399, "x")); },
       "failed to prepare: XA END 'XID_1000','2' failed: Error 1399", "SET innodb_commit_seq"},
      {"async prepare, two xa", twoXA,
       [](auto& s, auto&, auto& c) {
         c.enable_async_commit = true;
         s.OnPrefix("XA PREPARE", txntest::MinCommitTs(0));
       },
       "failed to prepare: invalid min_commit_ts", "XA COMMIT"},
      {"commit of branch 2", twoXA,
       [](auto& s, auto&, auto&) { s.On("XA COMMIT 'XID_1000','2'", FakeResult::ServerError(1397, "x")); },
       "failed to commit: XA COMMIT 'XID_1000','2' failed: Error 1397", "XA ROLLBACK"},
      {"commit, simple", simple, [](auto& s, auto&, auto&) { s.On("COMMIT", FakeResult::ServerError(1180, "x")); },
       "failed to commit: Error 1180", "ROLLBACK"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server = mysql::FakeServer::New();
    server->OnPrefix("SELECT balance", txntest::Balance(1000));
    pool = server->NewPool();
    tso = std::make_shared<testsupport::CountingTSO>();
    truth = ssot::NewMemSsot(std::vector<ssot::Record>(10, ssot::Record{1000, 0}));
    conf = Config();
    conf.row_count = 10;
    c.arrange(*server, *truth, conf);
    errors::Error err = c.fn(ctx, Base());
    EXPECT_THAT(err.Message(), StartsWith(c.want));
    if (!c.notSentPrefix.empty()) {
      for (const auto& t : server->Texts()) EXPECT_THAT(t, testing::Not(StartsWith(c.notSentPrefix)));
    }
    ExpectAllConnectionsBack();
  }
}

TEST_F(Plugins, ARoundNeedsTwoAccounts) {
  // Source and destination must differ, so one account is too few; zero and a negative count have
  // to be caught by the same test.
  for (int64_t rows : {1, 0, -5}) {
    conf.row_count = rows;
    EXPECT_THAT(TransferBasicRound(Base(), ctx, "trace").Message(), HasSubstr("at least 2 accounts"));
  }
  // The refusal comes before any statement is sent.
  EXPECT_THAT(server->Texts(), IsEmpty());
}

TEST_F(Plugins, RoundsMoveOneUnitBetweenDistinctAccounts) {
  // Three accounts leave a choice of pairs but make a clash likely: two independent draws would
  // agree in one round out of three, which twenty rounds would almost surely show.
  conf.row_count = 3;
  const Services services = Base();
  for (int i = 0; i < 20; i++) {
    server->ClearStatements();
    ASSERT_FALSE(TransferSimpleRound(services, ctx, "trace"));
    auto texts = server->Texts();
    // BEGIN, the read, two updates and COMMIT make five.
    ASSERT_EQ(texts.size(), 5u);
    int64_t src = -1, dst = -1, debit = 0, credit = 0;
    // Steps over BEGIN and COMMIT. Which of the three in between comes first depends on which id
    // is lower, so each is recognised by its form and not its position.
    for (size_t k = 1; k < 4; k++) {
      int64_t amount = 0, id = 0;
      // sscanf returns the number of values it filled in. An UPDATE already differs at the first
      // word and gives 0, so it falls through to the second pattern.
      if (sscanf(texts[k].c_str(), "SELECT balance FROM accounts WHERE id = %ld", &id) == 1) {
        src = id;
        continue;
      }
      ASSERT_EQ(sscanf(texts[k].c_str(),
                       "UPDATE accounts SET balance = balance + %ld, version = version + 1 where id = %ld", &amount,
                       &id),
                2)
          << texts[k];
      (amount < 0 ? debit : credit) = amount;
      if (amount > 0) dst = id;
    }
    EXPECT_EQ(debit, -1);
    EXPECT_EQ(credit, 1);
    // The source is taken from the locking read and the destination from the credit. Had either
    // statement been absent, its id would still be -1 and fail the range check below.
    EXPECT_NE(src, dst);
    EXPECT_TRUE(src >= 0 && src < 3 && dst >= 0 && dst < 3);
  }
}

// Process 1 of 3 moves money among ids 1, 4 and 7 of 10: every pair of them, and nothing else.
TEST_F(Plugins, AShareMovesMoneyAmongItsOwnAccountsOnly) {
  conf.row_count = 10;
  conf.shard = {1, 3};
  std::set<std::pair<int64_t, int64_t>> pairs;
  for (int i = 0; i < 500; i++) {
    auto m = DrawMove(conf);
    ASSERT_TRUE(m) << m.error().Message();
    ASSERT_TRUE(m->src % 3 == 1 && m->dst % 3 == 1 && m->src < 10 && m->dst < 10) << m->src << " " << m->dst;
    ASSERT_NE(m->src, m->dst);
    pairs.insert({m->src, m->dst});
  }
  EXPECT_EQ(pairs.size(), 6u);
  conf.row_count = 4;  // share 1/3 holds id 1 alone
  EXPECT_THAT(DrawMove(conf).error().Message(), HasSubstr("share 1/3 of row_count 4 holds 1"));
}

}  // namespace
}  // namespace transfer
