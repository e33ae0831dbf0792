// The lock that keeps a second driver off a bank, against scripted servers, one per node.
#include "pkg/transfer/run/bank_lock.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "pkg/logutils/ctx.h"
#include "pkg/mysql/errors.h"
#include <atomic>
#include <map>
#include <mutex>
#include <regex>
#include <thread>

#include "pkg/transfer/core/clock.h"
#include "pkg/transfer/failure/failure.h"
#include "pkg/transfer/txn/xa_id.h"
#include "tests/support/log_capture.h"
#include "tests/support/manual_clock.h"
#include "tests/support/mysql/fake.h"

namespace transfer {
namespace {

using mysql::FakeResult;
using mysql::FakeServer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

const std::string kGet = "SELECT GET_LOCK('transfer:test.accounts', 0)";

// Watches `lock` on a clock that moves on whenever the watch waits, until the watch ends.
errors::Error WatchToTheEnd(BankLock& lock, const context::Context& ctx, TransferGate& gate) {
  auto clock = std::make_shared<testsupport::ManualClock>();
  return clock->Drive([&] { return lock.Watch(WithClock(ctx, clock), gate); });
}

struct Node {
  std::string name;
  std::shared_ptr<mysql::FakeServer> server = mysql::FakeServer::New();
  std::shared_ptr<mysql::Pool> pool = server->NewPool();
};

struct BankLockTest : ::testing::Test {
  testsupport::LogCapture logs;
  context::Context ctx = logutils::WithLogger(context::Context::Background(), logs.Logger());
  std::vector<Node> nodes{{"127.0.0.1:3306"}, {"127.0.0.1:3307"}};

  std::vector<LockNode> Targets() {
    std::vector<LockNode> out;
    for (const Node& n : nodes) out.push_back({n.name, n.pool});
    return out;
  }
  void Grants(Node& n) {
    n.server->On(kGet, FakeResult::Rows({"got"}, {{"1"}}));
    NoShareRuns(n);
  }
  // The look at the shares' locks that follows a whole bank's: none is held.
  static void NoShareRuns(Node& n) {
    n.server->On(kSharesFree, FakeResult::Rows(std::vector<std::string>(kMaxShares, "u"),
                                               {std::vector<std::optional<std::string>>(kMaxShares)}));
  }
  static inline const std::string kSharesFree = [] {
    std::string q = "SELECT ";
    for (int64_t i = 0; i < kMaxShares; i++) {
      q += fmt::format("{}IS_USED_LOCK('transfer:test.accounts#{}')", i ? ", " : "", i);
    }
    return q;
  }();
};

TEST(BankLockName, NamesTheDatabaseAndFitsTheServersLimit) {
  EXPECT_EQ(BankLockName("test"), "transfer:test.accounts");
  EXPECT_EQ(BankName("test"), "test.accounts");
  const std::string longest(64 - std::string("transfer:.accounts").size(), 'd');
  EXPECT_EQ(BankLockName(longest), "transfer:" + longest + ".accounts");
  const std::string longer = longest + "d";
  EXPECT_THAT(BankLockName(longer), MatchesRegex("transfer:[0-9a-f]{16}"));
  EXPECT_NE(BankLockName(longer), BankLockName(longer + "e"));
  EXPECT_EQ(BankLockName(longer), BankLockName(longer));
}

TEST_F(BankLockTest, HeldOnEveryNodeInASessionOfItsOwnUntilReleased) {
  for (Node& n : nodes) Grants(n);
  {
    auto lock = TakeBankLock(ctx, "test", Targets());
    ASSERT_TRUE(lock) << lock.error().Message();
    EXPECT_THAT((*lock)->Nodes(), ElementsAre("127.0.0.1:3306", "127.0.0.1:3307"));
    for (Node& n : nodes) {
      EXPECT_THAT(n.server->TextsOf(1), ElementsAre("SET SESSION wait_timeout = 31536000", kGet, kSharesFree));
      EXPECT_EQ(n.pool->GetStats().open, 1);  // held, not given back to anyone
    }
  }
  // The session is closed, which releases the lock on the server.
  for (Node& n : nodes) {
    EXPECT_EQ(n.pool->GetStats().open, 0);
    EXPECT_EQ(n.server->Dials(), 1);
  }
  EXPECT_TRUE(logs.Lines().empty());
}

TEST_F(BankLockTest, ASecondRunIsRefusedNamingTheHolder) {
  Grants(nodes[0]);
  nodes[1].server->On(kGet, FakeResult::Rows({"got"}, {{"0"}}));
  nodes[1].server->On("SELECT IS_USED_LOCK('transfer:test.accounts')", FakeResult::Rows({"id"}, {{"42"}}));
  nodes[1].server->On("SELECT HOST, TIME FROM information_schema.PROCESSLIST WHERE ID = 42",
                      FakeResult::Rows({"HOST", "TIME"}, {{"10.0.0.5:51234", "3"}}));
  auto lock = TakeBankLock(ctx, "test", Targets());
  ASSERT_FALSE(lock);
  EXPECT_THAT(lock.error().Message(),
              MatchesRegex("another run of this driver holds test\\.accounts \\(session 42 on 127\\.0\\.0\\.1:3307, "
                           "since [0-9]{2}:[0-9]{2}:[0-9]{2}, client 10\\.0\\.0\\.5:51234; server lock "
                           "\"transfer:test\\.accounts\"\\): one run per bank at a time"));
  EXPECT_EQ(errors::As<BankLockUnreachable>(lock.error()), nullptr);
  // What the first node granted is released with the refusal.
  EXPECT_EQ(nodes[0].pool->GetStats().open, 0);
}

// 127.0.0.1:P and localhost:P are one server: the lock taken through the first refuses the second,
// and that is said plainly instead of blaming another run.
TEST_F(BankLockTest, OneServerNamedTwiceIsSaidSo) {
  struct Case {
    std::string name;
    std::optional<std::string> hereHost, thereHost;  // what each answers for @@hostname (port 3306)
    bool same;
  };
  const Case cases[] = {
      {"the same server", "db1", "db1", true},
      {"two servers whose sessions share an id", "db1", "db2", false},
      {"servers that do not say who they are", std::nullopt, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Node> two{{"127.0.0.1:3306"}, {"localhost:3306"}};
    Grants(two[0]);
    two[1].server->On(kGet, FakeResult::Rows({"got"}, {{"0"}}));
    // The holder is the first address's own session.
    two[1].server->On("SELECT IS_USED_LOCK('transfer:test.accounts')",
                      FakeResult::Rows({"id"}, {{std::to_string(mysql::FakeServer::SessionId(1))}}));
    if (c.hereHost) {
      two[0].server->On("SELECT @@hostname, @@port", FakeResult::Rows({"h", "p"}, {{*c.hereHost, "3306"}}));
      two[1].server->On("SELECT @@hostname, @@port", FakeResult::Rows({"h", "p"}, {{*c.thereHost, "3306"}}));
    }
    auto lock = TakeBankLock(ctx, "test", {{two[0].name, two[0].pool}, {two[1].name, two[1].pool}});
    ASSERT_FALSE(lock);
    if (c.same) {
      EXPECT_EQ(lock.error().Message(),
                "the DSN names one server twice: 127.0.0.1:3306 and localhost:3306 are the same server (db1:3306) "
                "(the lock for test.accounts taken through the first refuses the second); name each node of the "
                "cluster once");
    } else {
      EXPECT_THAT(lock.error().Message(), HasSubstr("another run of this driver holds test.accounts"));
    }
    EXPECT_EQ(two[0].pool->GetStats().open, 0);
  }
}

TEST_F(BankLockTest, TheHolderIsNamedAsFarAsTheServerSays) {
  struct Case {
    std::string name;
    std::function<void(mysql::FakeServer&)> script;
    std::string holder;
  };
  const Case cases[] = {
      {"no process list", [](mysql::FakeServer& s) {
         s.On("SELECT IS_USED_LOCK('transfer:test.accounts')", FakeResult::Rows({"id"}, {{"42"}}));
         s.OnPrefix("SELECT HOST, TIME", FakeResult::ServerError(1227, "Access denied"));
       }, "(session 42 on 127.0.0.1:3306; server lock"},
      {"released meanwhile", [](mysql::FakeServer& s) {
         s.On("SELECT IS_USED_LOCK('transfer:test.accounts')", FakeResult::Rows({"id"}, {{std::nullopt}}));
       }, "(on 127.0.0.1:3306; server lock"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Node node{"127.0.0.1:3306"};
    node.server->On(kGet, FakeResult::Rows({"got"}, {{"0"}}));
    c.script(*node.server);
    auto lock = TakeBankLock(ctx, "test", {{node.name, node.pool}});
    ASSERT_FALSE(lock);
    EXPECT_THAT(lock.error().Message(), HasSubstr(c.holder));
  }
}

// A server without user locks (no such function, or one that refuses them) only warns: the start
// goes on, unprotected.
TEST_F(BankLockTest, AServerWithoutUserLocksIsWarnedAbout) {
  Grants(nodes[0]);
  nodes[1].server->On(kGet, FakeResult::ServerError(1305, "FUNCTION test.GET_LOCK does not exist", "42000"));
  auto lock = TakeBankLock(ctx, "test", Targets());
  ASSERT_TRUE(lock) << lock.error().Message();
  EXPECT_THAT((*lock)->Nodes(), ElementsAre("127.0.0.1:3306"));
  EXPECT_EQ(nodes[1].pool->GetStats().open, 0);
  const auto warned = logs.Matching("The server takes no user lock");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_THAT(warned[0], HasSubstr("\"node\": \"127.0.0.1:3307\""));
  EXPECT_THAT(warned[0], HasSubstr("Error 1305"));
}

TEST_F(BankLockTest, AnUnreachableNodeIsWarnedAboutWhileAnotherAnswers) {
  Grants(nodes[1]);
  nodes[0].server->FailDials(mysql::NewClientError(2002, "Can't connect to server on '127.0.0.1'"));
  auto lock = TakeBankLock(ctx, "test", Targets());
  ASSERT_TRUE(lock) << lock.error().Message();
  EXPECT_THAT((*lock)->Nodes(), ElementsAre("127.0.0.1:3307"));
  const auto warned = logs.Matching("A node could not be reached to take the lock");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_THAT(warned[0], HasSubstr("node 127.0.0.1:3306: client error 2002"));

  // None answers: the start cannot go on, and says where it tried first.
  nodes = {{"127.0.0.1:3306"}, {"127.0.0.1:3307"}};
  for (Node& n : nodes) n.server->FailDials(mysql::NewClientError(2002, "Can't connect to server on '127.0.0.1'"));
  auto none = TakeBankLock(ctx, "test", Targets());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "node 127.0.0.1:3306: client error 2002: Can't connect to server on '127.0.0.1'");
  EXPECT_NE(errors::As<BankLockUnreachable>(none.error()), nullptr);
}

}  // namespace
}  // namespace transfer

namespace transfer {
namespace {

const std::string kHolder = "SELECT IS_USED_LOCK('transfer:test.accounts')";
// The holder the server names: the lock's first session (the n-th dialled has id 100 + n).
FakeResult HeldBy(uint64_t id) { return FakeResult::Rows({"id"}, {{std::to_string(id)}}); }

// A lock whose session breaks (the server restarted) is taken again on a new session, and no
// transfer starts while it is lost; when another run took it meanwhile, the run ends naming it.
TEST_F(BankLockTest, ALockLostWithItsSessionIsTakenAgainBeforeTransfersGoOn) {
  nodes.resize(1);
  Grants(nodes[0]);
  auto lock = TakeBankLock(ctx, "test", Targets());
  ASSERT_TRUE(lock) << lock.error().Message();
  auto clock = std::make_shared<testsupport::ManualClock>();
  TransferGate gate;
  auto [watching, stop] = context::WithCancel(WithClock(ctx, clock));
  // The first looks find the lock held; then the session breaks and the server takes no new one,
  // until it grants the lock again.
  std::atomic<int> looks{0};
  std::atomic<bool> broken{false};
  nodes[0].server->SetHandler([&](const mysql::FakeStatement& s) -> std::optional<FakeResult> {
    if (s.text != kHolder) return std::nullopt;
    if (s.conn != 1) return HeldBy(FakeServer::SessionId(s.conn));  // the new session holds it
    looks++;
    return broken ? FakeResult::BadConn() : HeldBy(101);
  });
  std::thread watch([&, watching = watching] { EXPECT_FALSE((*lock)->Watch(watching, gate)); });
  ASSERT_TRUE(clock->StepUntil([&] { return looks.load() >= 2; }));
  EXPECT_FALSE(gate.Held());
  nodes[0].server->FailDials(mysql::NewClientError(2003, "Can't connect"));
  broken = true;
  // Lost, on every node: the gate is shut.
  ASSERT_TRUE(clock->StepUntil([&] { return gate.Held(); }));
  auto [entering, giveUp] = context::WithCancel(context::Context::Background());
  std::atomic<bool> entered{false};
  std::thread transfer([&, entering = entering] {
    if (gate.Enter(entering)) {
      entered = true;
      gate.Leave();
    }
  });
  (void)clock->StepUntil([] { return false; }, 1, 20);  // a few retakes, which fail
  EXPECT_FALSE(entered.load()) << "a transfer started while the lock was lost";
  nodes[0].server->FailDials({});
  ASSERT_TRUE(clock->StepUntil([&] { return entered.load(); }));
  transfer.join();
  EXPECT_FALSE(gate.Held());
  EXPECT_EQ(logs.Count("The bank's lock was lost with its session; it is taken again before transfers go on."), 1u);
  EXPECT_EQ(logs.Count("The bank's lock is held again."), 1u);
  stop();
  watch.join();
  giveUp();
}

TEST_F(BankLockTest, ALockAnotherRunTookMeanwhileEndsTheRun) {
  nodes.resize(1);
  Grants(nodes[0]);
  auto lock = TakeBankLock(ctx, "test", Targets());
  ASSERT_TRUE(lock) << lock.error().Message();
  // The session was killed; by the time the lock is asked for again, another run holds it.
  nodes[0].server->On(kGet, FakeResult::Rows({"got"}, {{"0"}}));
  nodes[0].server->SetHandler([](const mysql::FakeStatement& s) -> std::optional<FakeResult> {
    if (s.text != kHolder) return std::nullopt;
    return s.conn == 1 ? FakeResult::ServerError(1927, "Connection was killed") : HeldBy(77);
  });
  TransferGate gate;
  const errors::Error err = WatchToTheEnd(**lock, ctx, gate);
  ASSERT_TRUE(err);
  EXPECT_EQ(Classify(err), FailureClass::kUnavailable);
  EXPECT_THAT(err.Message(), HasSubstr("another run of this driver holds test.accounts (session 77 on 127.0.0.1:3306"));
  EXPECT_EQ(Verdict(err), "Test stopped (unavailable: another run of this driver took the bank while this run's lock "
                          "was lost), no inconsistency found:");
  EXPECT_FALSE(gate.Held()) << "the gate is left open for the run to wind down";
}

// A look whose answer went astray on a session that is still there: the server names that very
// session as the holder, so the lock is this run's, on its way to a new session, not another run's.
TEST_F(BankLockTest, TheSessionThatLostTheLockIsNoOtherRun) {
  nodes.resize(1);
  Grants(nodes[0]);
  auto lock = TakeBankLock(ctx, "test", Targets());
  ASSERT_TRUE(lock) << lock.error().Message();
  std::atomic<int> retakes{0};
  nodes[0].server->SetHandler([&](const mysql::FakeStatement& s) -> std::optional<FakeResult> {
    // Session 1's look fails; the server still names it as the holder until a retake succeeds.
    if (s.text == kHolder) {
      if (s.conn == 1) return FakeResult::ServerError(1317, "Query execution was interrupted");
      return HeldBy(retakes.load() >= 3 ? FakeServer::SessionId(s.conn) : 101);
    }
    // Refused while the old session still holds it, granted on the third try.
    if (s.text == kGet && s.conn > 1) return FakeResult::Rows({"got"}, {{++retakes >= 3 ? "1" : "0"}});
    return std::nullopt;
  });
  auto clock = std::make_shared<testsupport::ManualClock>();
  TransferGate gate;
  auto [watching, stop] = context::WithCancel(WithClock(ctx, clock));
  std::thread watch([&, watching = watching] { EXPECT_FALSE((*lock)->Watch(watching, gate)); });
  ASSERT_TRUE(clock->StepUntil([&] { return logs.Count("The bank's lock is held again.") == 1; }));
  EXPECT_EQ(retakes.load(), 3);
  stop();
  watch.join();
  EXPECT_FALSE(gate.Held());
}

TEST(TransferGate, HoldsNewTransfersAndTellsWhenTheOnesInFlightHaveEnded) {
  TransferGate gate;
  const context::Context bg = context::Context::Background();
  ASSERT_TRUE(gate.Enter(bg));  // one in flight
  gate.Hold();
  std::atomic<bool> quiet{false}, second{false};
  std::thread holder([&] { quiet = gate.AwaitQuiet(bg); });
  std::thread next([&] {
    if (gate.Enter(bg)) {
      second = true;
      gate.Leave();
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(quiet.load());
  EXPECT_FALSE(second.load()) << "a round started past a held gate";
  gate.Leave();
  holder.join();
  EXPECT_TRUE(quiet.load());
  EXPECT_FALSE(second.load());
  gate.Release();
  next.join();
  EXPECT_TRUE(second.load());

  // A run that ends while the gate is held lets the waiting rounds go, uncounted.
  gate.Hold();
  auto [ending, end] = context::WithCancel(bg);
  std::atomic<int> refused{0};
  std::thread waiting([&, ending = ending] {
    GatePass pass(&gate, ending);
    if (pass.Refused()) refused++;
  });
  end();
  waiting.join();
  EXPECT_EQ(refused.load(), 1);
  EXPECT_EQ(gate.InFlight(), 0);
  gate.Release();
}

}  // namespace
}  // namespace transfer

namespace transfer {
namespace {

// One server's user locks as the server keeps them: a name held by one session, asked for by any.
// The sessions are the scripted server's (FakeServer::SessionId of its dial number).
struct LockTable {
  std::mutex mu;
  std::map<std::string, int> holder;  // name: the dial number of its session

  static std::vector<std::string> Names(const std::string& text) {
    std::vector<std::string> out;
    static const std::regex quoted("'([^']*)'");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), quoted); it != std::sregex_iterator(); ++it) {
      out.push_back((*it)[1]);
    }
    return out;
  }
  std::optional<FakeResult> Answer(const mysql::FakeStatement& s) {
    std::lock_guard lk(mu);
    const std::vector<std::string> names = Names(s.text);
    if (s.text.starts_with("SELECT GET_LOCK(")) {
      auto [it, fresh] = holder.try_emplace(names.at(0), s.conn);
      return FakeResult::Rows({"got"}, {{it->second == s.conn ? "1" : "0"}});
    }
    if (!s.text.starts_with("SELECT IS_USED_LOCK(")) return std::nullopt;
    const bool mine = s.text.find("CONNECTION_ID()") != std::string::npos;
    std::vector<std::optional<std::string>> row;
    for (const std::string& name : names) {
      auto it = holder.find(name);
      if (mine) {
        row.push_back(it != holder.end() && it->second == s.conn ? "1" : "0");
      } else if (it == holder.end()) {
        row.push_back(std::nullopt);
      } else {
        row.push_back(std::to_string(mysql::FakeServer::SessionId(it->second)));
      }
    }
    return FakeResult::Rows(std::vector<std::string>(row.size(), "c"), {row});
  }
  // The session `conn` ended: the server lets its locks go.
  void End(int conn) {
    std::lock_guard lk(mu);
    std::erase_if(holder, [&](const auto& h) { return h.second == conn; });
  }
  int HolderOf(const std::string& name) {
    std::lock_guard lk(mu);
    return holder.contains(name) ? holder[name] : 0;
  }
};

struct ShareLockTest : ::testing::Test {
  testsupport::LogCapture logs;
  context::Context ctx = logutils::WithLogger(context::Context::Background(), logs.Logger());
  std::shared_ptr<mysql::FakeServer> server = mysql::FakeServer::New();
  LockTable table;

  void SetUp() override {
    server->SetHandler([this](const mysql::FakeStatement& s) { return table.Answer(s); });
    server->OnSessionEnd([this](int conn) { table.End(conn); });
  }
  void TearDown() override { server->OnSessionEnd(nullptr); }
  errors::Result<std::unique_ptr<BankLock>> Take(std::optional<Share> share, std::string tag = "") {
    BankClaim claim{.share = share.value_or(Share{}), .xaTag = std::move(tag)};
    return TakeBankLock(ctx, "test", {{"127.0.0.1:3306", server->NewPool()}}, claim);
  }
  // What a refused start said, with the holder's session number made plain.
  static std::string Refused(const errors::Result<std::unique_ptr<BankLock>>& lock) {
    if (lock) return "granted";
    return std::regex_replace(lock.error().Message(), std::regex("session \\d+ on 127\\.0\\.0\\.1:3306"), "session");
  }
};

// The shares of one count run side by side; a second run of a share, a share of another count, a
// run of the whole bank or a prepare beside them are refused, each naming what stands against it.
TEST_F(ShareLockTest, SharesOfOneCountRunTogetherAndNothingElseBesideThem) {
  std::vector<std::unique_ptr<BankLock>> running;
  for (int64_t i = 0; i < 3; i++) {
    auto lock = Take(Share{i, 3});
    ASSERT_TRUE(lock) << lock.error().Message();
    running.push_back(std::move(*lock));
  }
  struct Case {
    std::optional<Share> share;  // none: the whole bank
    std::string said;
  };
  const Case cases[] = {
      {Share{1, 3},
       "another run of this driver holds share 1/3 of test.accounts (session; server lock "
       "\"transfer:test.accounts#1/3\"): one run per share at a time"},
      {Share{1, 2},
       "a run of share 1/3 of test.accounts is going (session; server lock \"transfer:test.accounts#1\"): the "
       "shares of one bank are shares of one count, and this run is share 1/2"},
      {Share{3, 4},
       "a run of share 0/3 of test.accounts is going (session; server lock \"transfer:test.accounts#0\"): the "
       "shares of one bank are shares of one count, and this run is share 3/4"},
      {std::nullopt,
       "a run of share 0/3 of test.accounts is going (session; server lock \"transfer:test.accounts#0\"): the whole "
       "bank is taken only while no share of it runs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.share ? c.share->Text() : "the whole bank");
    const auto before = table.holder;
    EXPECT_EQ(Refused(Take(c.share)), c.said);
    EXPECT_EQ(table.holder, before) << "a refused start keeps nothing";
  }
}

TEST_F(ShareLockTest, AShareIsRefusedBesideARunOfTheWholeBankAndBesideAShareOfAnotherCount) {
  {
    auto whole = Take(std::nullopt);
    ASSERT_TRUE(whole) << whole.error().Message();
    EXPECT_EQ(Refused(Take(Share{2, 3})),
              "another run of this driver holds test.accounts (session; server lock \"transfer:test.accounts\"): a "
              "share runs only beside the other shares of its count, never beside a run of the whole bank or a "
              "prepare");
  }
  // An index above this count is held: by a share of a larger count.
  auto five = Take(Share{4, 5});
  ASSERT_TRUE(five) << five.error().Message();
  EXPECT_EQ(Refused(Take(Share{0, 2})),
            "a run of share 4/5 of test.accounts is going (session; server lock \"transfer:test.accounts#4\"): the "
            "shares of one bank are shares of one count, and this run is share 0/2");
}

// A process's XA tag is held with its share, and with it in every look of the watch.
TEST_F(ShareLockTest, TheXaTagIsHeldBesideTheShare) {
  auto lock = Take(Share{0, 2}, "0123abcd");
  ASSERT_TRUE(lock) << lock.error().Message();
  const int conn = table.HolderOf("transfer:test.accounts#0");
  EXPECT_EQ(table.HolderOf("transfer:test.accounts#0/2"), conn);
  EXPECT_EQ(table.HolderOf(XaTagLockName("0123abcd")), conn);
}

// A share whose lock went with its session (the server restarted) takes it again, and ends the run
// when a share of another count started meanwhile.
TEST_F(ShareLockTest, ALostShareThatAnotherCountTookMeanwhileEndsTheRun) {
  auto lock = Take(Share{1, 2});
  ASSERT_TRUE(lock) << lock.error().Message();
  table.End(table.HolderOf("transfer:test.accounts#1"));  // the server let it go with the session
  auto other = Take(Share{0, 3});
  ASSERT_TRUE(other) << other.error().Message();
  const auto before = table.holder;
  TransferGate gate;
  const errors::Error err = WatchToTheEnd(**lock, ctx, gate);
  ASSERT_TRUE(err);
  EXPECT_EQ(Classify(err), FailureClass::kUnavailable);
  EXPECT_THAT(err.Message(), HasSubstr("a run of share 0/3 of test.accounts is going"));
  EXPECT_EQ(table.holder, before) << "what the retake took goes with it";
}

}  // namespace
}  // namespace transfer
