#include "pkg/mysql/node_choice.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pkg/mysql/errors.h"
#include "pkg/mysql/pool.h"
#include "tests/support/mysql/fake.h"

namespace mysql {
namespace {

using Found = SequentialChoice::Found;
constexpr Found D = Found::kDown, R = Found::kReadOnly, W = Found::kWritable;

// One new session after another on the same choice: what each node is at that moment, which node
// the session gets, and which nodes it tried, in order.
struct Step {
  std::vector<Found> nodes;
  std::optional<size_t> chosen;
  std::vector<size_t> tried;
};

struct Case {
  std::string name;
  std::vector<Step> steps;
};

TEST(SequentialChoice, Table) {
  const Case cases[] = {
      {"the first node takes writes", {{{W, R, R}, 0, {0}}, {{W, R, R}, 0, {0}}}},
      {"first node down", {{{D, W, R}, 1, {0, 1}}}},
      {"first node read-only", {{{R, R, W}, 2, {0, 1, 2}}}},
      {"all read-only: none, each tried once", {{{R, R, R}, std::nullopt, {0, 1, 2}}}},
      {"all down", {{{D, D}, std::nullopt, {0, 1}}}},
      // During a failover: the primary killed, a replica promoted a moment later.
      {"a failover",
       {{{W, R, R}, 0, {0}}, {{D, R, R}, std::nullopt, {0, 1, 2}}, {{D, R, W}, 2, {0, 1, 2}}, {{D, R, W}, 2, {2}}}},
      // The node in use is kept: the old primary back and writable is not gone back to while the
      // new one serves, only when it fails in turn, in the listed order from the one that failed.
      {"a node that comes back",
       {{{D, W, R}, 1, {0, 1}}, {{W, W, R}, 1, {1}}, {{W, D, W}, 2, {1, 2}}, {{W, D, D}, 0, {2, 0}}}},
      {"a node that comes back read-only is passed over", {{{D, W}, 1, {0, 1}}, {{R, D}, std::nullopt, {1, 0}}}},
      {"a single node", {{{W}, 0, {0}}, {{R}, std::nullopt, {0}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SequentialChoice choice(c.steps.front().nodes.size());
    for (size_t s = 0; s < c.steps.size(); s++) {
      SCOPED_TRACE(s);
      const Step& step = c.steps[s];
      std::vector<size_t> tried;
      const std::optional<size_t> got = choice.Choose([&](size_t i) {
        tried.push_back(i);
        return step.nodes.at(i);
      });
      EXPECT_EQ(got, step.chosen);
      EXPECT_EQ(tried, step.tried);
      if (got) {
        EXPECT_EQ(choice.Current(), *got);
      }
    }
  }
}

// A sequential pool over one fake server per node, on a clock the test moves. Every node answers
// the read_only question as the test last set it; the fake never refuses a write, as a server does
// not for a user with the right to pass read_only.
class SequentialPool : public testing::Test {
 protected:
  static constexpr std::string_view kAsk = "SELECT @@GLOBAL.read_only";

  void Start(size_t nodes) {
    std::vector<std::string> names;
    for (size_t i = 0; i < nodes; i++) {
      servers.push_back(FakeServer::New());
      names.push_back("127.0.0.1:" + std::to_string(3306 + i));
      SetReadOnly(i, i != 0);
    }
    pool = Pool::New(std::make_unique<SequentialDialer>(
        names, [this](const context::Context& ctx, size_t i) { return servers.at(i)->Dial(ctx); },
        [this] { return std::chrono::steady_clock::time_point(now.load()); }));
  }
  void Advance(std::chrono::steady_clock::duration d) { now.store(now.load() + d); }
  void SetReadOnly(size_t node, bool on) {
    servers[node]->On(std::string(kAsk), FakeResult::Rows({std::string(kAsk)}, {{on ? "1" : "0"}}));
  }
  // How often node `i` was asked.
  long Asked(size_t i) const {
    const auto texts = servers[i]->Texts();
    return std::count(texts.begin(), texts.end(), kAsk);
  }
  // The node that took a statement sent on a session handed out now.
  std::optional<size_t> NodeOfNextSession(const std::string& statement) {
    auto conn = pool->Get(ctx);
    if (!conn) return std::nullopt;
    if (!conn->Exec(ctx, statement)) return std::nullopt;
    for (size_t i = 0; i < servers.size(); i++) {
      const auto texts = servers[i]->Texts();
      if (std::find(texts.begin(), texts.end(), statement) != texts.end()) return i;
    }
    return std::nullopt;
  }

  std::vector<std::shared_ptr<FakeServer>> servers;
  std::shared_ptr<Pool> pool;
  std::atomic<std::chrono::steady_clock::duration> now{std::chrono::hours(1)};
  context::Context ctx;
};

// A planned switchover: the primary made read-only, a replica promoted. The sessions pooled on the
// old primary, which the user could still write on, are closed instead of handed out, and the
// driver stays on the new primary when the old one comes back writable.
TEST_F(SequentialPool, SessionsOnANodeThatTurnedReadOnlyAreNotHandedOut) {
  Start(3);
  {
    auto a = pool->Get(ctx);
    auto b = pool->Get(ctx);
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(a->Exec(ctx, "UPDATE before"));
  }
  ASSERT_EQ(pool->GetStats().idle, 2);
  SetReadOnly(0, true);
  SetReadOnly(2, false);
  Advance(SequentialDialer::kTrustFor);
  EXPECT_EQ(NodeOfNextSession("UPDATE after"), 2u);
  // The first idle session was asked and closed; the other one is on a node no longer in use, so
  // it went without a round trip.
  EXPECT_EQ(Asked(0), 4);  // two dials, one hand-out, the new choice's look at node 0
  EXPECT_EQ(Asked(1), 1);
  EXPECT_EQ(pool->GetStats().open, 1);

  SetReadOnly(0, false);
  Advance(5 * SequentialDialer::kTrustFor);
  EXPECT_EQ(NodeOfNextSession("UPDATE once node 0 is writable again"), 2u);
  EXPECT_EQ(servers[0]->Dials(), 3);
}

// The finding is the node's, shared by its sessions: a busy pool asks once a second, whichever
// session is handed out, and never more often.
TEST_F(SequentialPool, ANodeIsAskedAtMostOnceASecond) {
  Start(2);
  {
    auto a = pool->Get(ctx);
    auto b = pool->Get(ctx);
    ASSERT_TRUE(a && b);
  }
  EXPECT_EQ(Asked(0), 2);  // each new session is asked once, as it is dialled
  const auto handOuts = [&](int n) {
    for (int i = 0; i < n; i++) {
      auto a = pool->Get(ctx);
      auto b = pool->Get(ctx);
      ASSERT_TRUE(a && b);
      Advance(std::chrono::milliseconds(45));
    }
  };
  handOuts(22);  // up to 0.945 s after the dials
  EXPECT_EQ(Asked(0), 2);
  // Hand-outs 45 ms apart from then to 4.5 s: one of them asks at 1.035, 2.07, 3.105 and 4.14 s.
  handOuts(78);
  EXPECT_EQ(Asked(0), 6);
  EXPECT_EQ(servers[0]->Dials(), 2);
  EXPECT_EQ(Asked(1), 0) << "a writable node in use: the others are never tried";
}

// A switchover first shows as writes refused: any failure on a node's session makes the next
// hand-out ask at once, whatever the time.
TEST_F(SequentialPool, AFailureMakesTheNextHandOutAskAtOnce) {
  const struct {
    std::string name;
    FakeResult failure;
  } cases[] = {
      {"refused by read_only", FakeResult::ServerError(1290, "The MariaDB server is running with the --read-only option")},
      {"a deadlock", FakeResult::ServerError(1213, "Deadlock found when trying to get lock")},
      {"the connection lost", FakeResult::BadConn()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    servers.clear();
    Start(2);
    {
      auto a = pool->Get(ctx);
      auto b = pool->Get(ctx);
      ASSERT_TRUE(a && b);
    }
    servers[0]->On("COMMIT", c.failure);
    {
      auto a = pool->Get(ctx);
      ASSERT_TRUE(a);
      ASSERT_FALSE(a->Exec(ctx, "COMMIT"));
    }
    ASSERT_EQ(Asked(0), 2);
    ASSERT_TRUE(pool->Get(ctx));
    EXPECT_EQ(Asked(0), 3);
    // Still writable: the session is handed out, nothing dialled.
    EXPECT_EQ(servers[0]->Dials(), 2);
    ASSERT_TRUE(pool->Get(ctx));
    EXPECT_EQ(Asked(0), 3) << "the fresh finding is trusted again";
  }
}

// A write refused while a hand-out is asking may be the first sign of the switch that the answer
// came too early to see: the answer does not make the node trusted again.
TEST_F(SequentialPool, AFailureWhileANodeIsAskedIsNotForgotten) {
  Start(2);
  std::optional<PooledConn> other;
  {
    auto a = pool->Get(ctx);
    auto b = pool->Get(ctx);
    ASSERT_TRUE(a && b);
    other = std::move(*b);
  }
  Advance(SequentialDialer::kTrustFor);
  servers[0]->On("COMMIT", FakeResult::ServerError(1290, "read-only"));
  bool failedMeanwhile = false;
  servers[0]->SetHandler([&](const FakeStatement& s) -> std::optional<FakeResult> {
    if (s.text == kAsk && !failedMeanwhile) {
      failedMeanwhile = true;
      EXPECT_FALSE(other->Exec(ctx, "COMMIT"));
    }
    return std::nullopt;
  });
  auto asked = pool->Get(ctx);
  ASSERT_TRUE(asked);
  ASSERT_TRUE(failedMeanwhile);
  EXPECT_EQ(Asked(0), 3);
  asked->Close();
  auto next = pool->Get(ctx);
  ASSERT_TRUE(next);
  EXPECT_EQ(Asked(0), 4);
}

// Many workers through a switchover: each refused write makes its node asked again, and once
// every worker has seen the new primary, nothing more goes to the old one.
TEST_F(SequentialPool, WorkersMoveTogetherThroughASwitchover) {
  Start(2);
  pool->SetMaxOpenConns(6);
  pool->SetMaxIdleConns(6);
  std::atomic<bool> switched{false};
  std::vector<std::thread> workers;
  for (int t = 0; t < 8; t++) {
    workers.emplace_back([&, t] {
      // Until each worker has had commits taken after the switch, which node 0 refuses.
      int takenAfter = 0;
      for (int i = 0; i < 100000 && (i < 300 || takenAfter < 3); i++) {
        auto conn = pool->Get(ctx);
        if (!conn) continue;  // during the switch no node takes writes
        if (conn->Exec(ctx, "COMMIT") && switched.load()) takenAfter++;
        if (t == 0) Advance(std::chrono::milliseconds(10));
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  servers[0]->On("COMMIT", FakeResult::ServerError(1290, "read-only"));
  SetReadOnly(0, true);
  SetReadOnly(1, false);
  switched = true;
  for (auto& w : workers) w.join();
  const size_t before = servers[0]->Texts().size();
  for (int i = 0; i < 20; i++) EXPECT_EQ(NodeOfNextSession("UPDATE " + std::to_string(i)), 1u);
  EXPECT_EQ(servers[0]->Texts().size(), before);
  EXPECT_LE(pool->GetStats().open, 6);
}

TEST_F(SequentialPool, NoWritableNodeIsTheServersReadOnlyRefusal) {
  Start(2);
  SetReadOnly(0, true);
  servers[1]->FailDials(NewClientError(2003, "Can't connect to server on '127.0.0.1' (111)"));
  auto r = pool->Get(ctx);
  ASSERT_FALSE(r);
  const ServerError* se = errors::As<ServerError>(r.error());
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->Number, 1290);
  EXPECT_EQ(r.error().Message(),
            "Error 1290 (HY000): no node of the DSN takes writes: 127.0.0.1:3306 is read-only; the others: "
            "client error 2003: Can't connect to server on '127.0.0.1' (111)");
  EXPECT_EQ(pool->GetStats().open, 0);
}

}  // namespace
}  // namespace mysql
