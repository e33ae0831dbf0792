// The watch over a copy against a scripted replica and primary, on a clock the test moves: what each
// answer of SHOW SLAVE STATUS means (a failure, a warning, nothing), how often the copy is asked and
// warned about, the proof that an applier standing still missed the end of a branch, and the lag
// line of each report period.
#include "pkg/transfer/replica/copy_watch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "pkg/transfer/failure/err.h"
#include "tests/support/manual_clock.h"
#include "tests/support/plugin_world.h"

namespace transfer {
namespace {

using mysql::FakeResult;
using namespace std::chrono_literals;

struct Status {
  std::string io = "Yes", sql = "Yes";
  int ioErrno = 0, sqlErrno = 0;
  std::string sqlError{};
  std::optional<std::string> behind = "0";
  std::string received = "4711", applied = "4711";
};

FakeResult ReplicaStatusRows(const Status& s) {
  return FakeResult::Rows(
      {"Slave_IO_State", "Master_Log_File", "Read_Master_Log_Pos", "Relay_Master_Log_File", "Slave_IO_Running",
       "Slave_SQL_Running", "Exec_Master_Log_Pos", "Seconds_Behind_Master", "Last_IO_Errno", "Last_IO_Error",
       "Last_SQL_Errno", "Last_SQL_Error", "Gtid_IO_Pos"},
      {{"", "binlog.000001", s.received, "binlog.000001", s.io, s.sql, s.applied, s.behind, std::to_string(s.ioErrno),
        s.ioErrno ? "fatal error reading the log" : "", std::to_string(s.sqlErrno), s.sqlError, "0-1-9000"}});
}

FakeResult Gtid(std::string pos) { return FakeResult::Rows({"@@GLOBAL.gtid_slave_pos"}, {{std::move(pos)}}); }

constexpr std::string_view kTag = "0049f789";
const std::string kBranch = "XID_7538839335395655808_0049f789";

FakeResult Branches(std::vector<std::string> gtrids) {
  std::vector<std::vector<std::optional<std::string>>> rows;
  for (const std::string& g : gtrids) rows.push_back({"1", std::to_string(g.size()), "1", g + "0"});
  return FakeResult::Rows({"formatID", "gtrid_length", "bqual_length", "data"}, rows);
}

struct WatchWorld : plugintest::World {
  std::shared_ptr<testsupport::ManualClock> clock = std::make_shared<testsupport::ManualClock>();
  CopyWatch watch{"replica", clock};

  void Answer(const Status& s, std::string gtid = "0-1-7814") {
    replicaServer->On("SHOW SLAVE STATUS", ReplicaStatusRows(s));
    replicaServer->On("SELECT @@GLOBAL.gtid_slave_pos", Gtid(std::move(gtid)));
  }
  errors::Error Look() { return watch.Look(ctx, replica->Raw(), connector->Raw(), kTag); }
  size_t Asked() const {
    size_t n = 0;
    for (const std::string& s : Order()) n += s == "S:SHOW SLAVE STATUS";
    return n;
  }
  size_t Warnings() const { return log.Count("The copy is behind the primary."); }
};

struct Watch : ::testing::Test, WatchWorld {};

TEST_F(Watch, EachAnswerMeansAFailureAWarningOrNothing) {
  struct Case {
    const char* name;
    Status status;
    const char* failure;  // the whole report, or empty
    const char* why;      // the warning's reason, or empty
  };
  const Case cases[] = {
      {"applier stopped with an error",
       {.sql = "No", .sqlErrno = 1440, .sqlError = "Error 'XAER_DUPID: The XID already exists' on query", .behind = {}},
       "the replica stopped applying the primary's changes: error 1440 XAER_DUPID at GTID 0-1-7814: Error "
       "'XAER_DUPID: The XID already exists' on query",
       ""},
      {"receiver stopped with an error, a number without a row in the table",
       {.io = "No", .ioErrno = 1236},
       "the replica stopped receiving the primary's changes: error 1236 at GTID 0-1-7814: fatal error reading the log",
       ""},
      {"applier stopped by an operator",
       {.sql = "No", .behind = {}},
       "",
       "its applier (SQL thread) is stopped without an error"},
      {"receiver stopped by an operator", {.io = "No"}, "", "its receiver (IO thread) is stopped without an error"},
      {"receiver still connecting after the primary went", {.io = "Connecting", .behind = "3"}, "", ""},
      {"applying, caught up", {}, "", ""},
      {"applying, a few seconds behind", {.behind = "4", .received = "9000"}, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WatchWorld w;
    w.Answer(c.status);
    errors::Error err = w.Look();
    if (*c.failure != '\0') {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Message(), c.failure);
      EXPECT_TRUE(IsInconsistency(err)) << "a copy that stopped with an error ends the run as Test failed";
      const Anomaly* a = errors::As<Anomaly>(err);
      ASSERT_NE(a, nullptr);
      EXPECT_EQ(a->sentence, c.failure);
      continue;
    }
    EXPECT_FALSE(err) << err.Message();
    if (*c.why == '\0') {
      EXPECT_EQ(w.Warnings(), 0u);
    } else {
      ASSERT_EQ(w.Warnings(), 1u);
      EXPECT_NE(w.log.Matching("The copy is behind the primary.")[0].find(c.why), std::string::npos)
          << w.log.Matching("The copy is behind the primary.")[0];
    }
  }
}

TEST_F(Watch, AsksEveryFewSecondsAndWarnsOnceAMinuteThenSaysWhenItAppliesAgain) {
  Answer({.sql = "No", .behind = {}});
  ASSERT_FALSE(Look());
  ASSERT_FALSE(Look());
  EXPECT_EQ(Asked(), 1u) << "asked again before kAskEvery";
  EXPECT_EQ(Warnings(), 1u);
  EXPECT_EQ(watch.LagLine(), "Lag replica: stopped for 0s, at GTID 0-1-7814");
  for (int i = 0; i < 11; i++) {
    clock->Advance(5s);
    ASSERT_FALSE(Look());
  }
  EXPECT_EQ(Asked(), 12u);
  EXPECT_EQ(Warnings(), 1u) << "warned again within the minute";
  EXPECT_EQ(watch.LagLine(), "Lag replica: stopped for 55s, at GTID 0-1-7814");
  clock->Advance(5s);
  ASSERT_FALSE(Look());
  EXPECT_EQ(Warnings(), 2u);
  EXPECT_NE(log.Matching("The copy is behind the primary.")[1].find("\"lag\": \"stopped for 60s\""), std::string::npos);

  Answer({}, "0-1-9000");
  clock->Advance(5s);
  ASSERT_FALSE(Look());
  EXPECT_EQ(log.Count("The copy applies the primary's changes again."), 1u);
  EXPECT_EQ(watch.LagLine(), "Lag replica: 0s, at GTID 0-1-9000");
  clock->Advance(30s);
  EXPECT_EQ(watch.LagLine(), "Lag replica: 0s, at GTID 0-1-9000 (asked 30s ago)");
}

TEST_F(Watch, CatchUpWaitsThatKeepTimingOutAreAWarningAfterAWhile) {
  Answer({.behind = "0"});
  for (int i = 0; i < 3; i++) {
    watch.NoteBehind();
    ASSERT_FALSE(Look());
    clock->Advance(5s);
  }
  EXPECT_EQ(Warnings(), 0u) << "three timed-out waits are not yet a while";
  watch.NoteBehind();
  ASSERT_FALSE(Look());
  ASSERT_EQ(Warnings(), 1u);
  EXPECT_NE(log.Matching("The copy is behind")[0].find("not been seen caught up with the primary for 15s"),
            std::string::npos);
  // A wait that reached the position clears it.
  watch.NoteCaughtUp();
  clock->Advance(5s);
  ASSERT_FALSE(Look());
  EXPECT_EQ(log.Count("The copy applies the primary's changes again."), 1u);
}

// An applier at one position for kStillAfter with the primary's log waiting: a failure only when it
// waits for a prepared branch's lock and holds a branch of this run that the primary has ended.
TEST_F(Watch, AnApplierStandingStillFailsOnlyWithTheProof) {
  struct Case {
    const char* name;
    std::optional<FakeResult> waits;
    std::vector<std::string> onCopy, onPrimary;
    bool fails;
  };
  const std::string other = "XID_7538839335395655809_0049f789";
  const std::string foreign = "XID_7538839335395655808_aaaaaaaa";
  const Case cases[] = {
      {"waits on a branch the primary ended", FakeResult::Rows({"COUNT(*)"}, {{"1"}}), {kBranch}, {}, true},
      {"no lock wait: slow, or held up from outside", FakeResult::Rows({"COUNT(*)"}, {{"0"}}), {kBranch}, {}, false},
      {"the lock waits cannot be read", FakeResult::ServerError(1227, "access denied"), {kBranch}, {}, false},
      {"the primary still holds the branch", FakeResult::Rows({"COUNT(*)"}, {{"1"}}), {kBranch}, {kBranch}, false},
      {"another driver's branch", FakeResult::Rows({"COUNT(*)"}, {{"1"}}), {foreign}, {}, false},
      {"no branch held", FakeResult::Rows({"COUNT(*)"}, {{"1"}}), {}, {other}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WatchWorld w;
    w.Answer({.behind = "12", .received = "9000", .applied = "4711"});
    w.replicaServer->OnPrefix("SELECT COUNT(*) FROM information_schema.INNODB_LOCK_WAITS", *c.waits);
    w.replicaServer->On("XA RECOVER", Branches(c.onCopy));
    w.primary->On("XA RECOVER", Branches(c.onPrimary));
    ASSERT_FALSE(w.Look());
    w.clock->Advance(10s);
    ASSERT_FALSE(w.Look()) << "not standing still long enough yet";
    w.clock->Advance(5s);
    errors::Error err = w.Look();
    if (!c.fails) {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_EQ(w.log.Count("its applier has stood at GTID 0-1-7814 for 15s"), 1u);
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_TRUE(IsInconsistency(err));
    EXPECT_EQ(err.Message(),
              "the replica stopped applying the primary's changes: its applier has stood at GTID 0-1-7814 for 15s, "
              "waiting for a row lock of a prepared XA branch, and it holds XA branch "
              "'XID_7538839335395655808_0049f789','0' of this run prepared, which the primary had ended: it passed "
              "the end of that branch without applying it");
    const std::vector<std::string> order = w.Order();
    EXPECT_LT(std::find(order.begin(), order.end(), "S:XA RECOVER"),
              std::find(order.begin(), order.end(), "M:XA RECOVER"))
        << "the primary is asked after the copy";
  }
}

TEST_F(Watch, ACopyThatIsNoReplicaOrWillNotSayIsNoLongerAsked) {
  for (bool refuses : {false, true}) {
    SCOPED_TRACE(refuses ? "refuses" : "replicates from nothing");
    WatchWorld w;
    if (refuses) {
      w.replicaServer->On("SHOW SLAVE STATUS", FakeResult::ServerError(1227, "Access denied; you need SLAVE MONITOR"));
      w.replicaServer->On("SHOW REPLICA STATUS",
                          FakeResult::ServerError(1227, "Access denied; you need SLAVE MONITOR"));
    } else {
      w.replicaServer->On("SHOW SLAVE STATUS", FakeResult::Rows({"Slave_IO_State"}, {}));
    }
    ASSERT_FALSE(w.Look());
    w.clock->Advance(1h);
    ASSERT_FALSE(w.Look());
    EXPECT_EQ(w.Asked(), 1u);
    EXPECT_EQ(w.log.Count("its lag is not watched"), 1u);
    EXPECT_EQ(w.watch.LagLine(), std::nullopt);
  }
}

TEST_F(Watch, ALostConnectionIsAskedAgainAndServersWithNewerWordsAreUnderstood) {
  replicaServer->Push(FakeResult::BadConn());
  ASSERT_FALSE(Look());
  EXPECT_EQ(watch.LagLine(), std::nullopt);
  EXPECT_EQ(log.Count("its lag is not watched"), 0u);

  // A server that only knows the newer words and names the columns after them.
  replicaServer->On("SHOW SLAVE STATUS", FakeResult::ServerError(1064, "You have an error in your SQL syntax"));
  replicaServer->On("SHOW REPLICA STATUS",
                    FakeResult::Rows({"Source_Log_File", "Read_Source_Log_Pos", "Relay_Source_Log_File",
                                      "Exec_Source_Log_Pos", "Replica_IO_Running", "Replica_SQL_Running",
                                      "Seconds_Behind_Source", "Last_SQL_Errno", "Last_SQL_Error", "Executed_Gtid_Set"},
                                     {{"binlog.000002", "120", "binlog.000002", "100", "Yes", "No", std::nullopt,
                                       "1062", "Duplicate entry",
                                       "3e11fa47-71ca-11e1-9e33-c80aa9429562:1-23,\n"
                                       "4e11fa47-71ca-11e1-9e33-c80aa9429562:1-5"}}));
  clock->Advance(5s);
  errors::Error err = Look();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "the replica stopped applying the primary's changes: error 1062 at GTID "
            "3e11fa47-71ca-11e1-9e33-c80aa9429562:1-23, 4e11fa47-71ca-11e1-9e33-c80aa9429562:1-5: Duplicate entry");
}

TEST(CopyWatches, LagLinesNameEveryCopyWithAnAnswer) {
  plugintest::World w;
  CopyWatches copies(std::make_shared<testsupport::ManualClock>());
  EXPECT_TRUE(copies.LagLines().empty());
  w.replicaServer->On("SHOW SLAVE STATUS", ReplicaStatusRows({.behind = "3"}));
  w.replicaServer->On("SELECT @@GLOBAL.gtid_slave_pos", Gtid("0-1-5"));
  ASSERT_FALSE(copies.downstream.Look(w.ctx, w.replica->Raw(), w.connector->Raw(), kTag));
  EXPECT_EQ(copies.LagLines(), std::vector<std::string>{"Lag downstream copy: 3s, at GTID 0-1-5"});
  ASSERT_FALSE(copies.replica.Look(w.ctx, w.replica->Raw(), w.connector->Raw(), kTag));
  EXPECT_EQ(copies.LagLines(),
            (std::vector<std::string>{"Lag replica: 3s, at GTID 0-1-5", "Lag downstream copy: 3s, at GTID 0-1-5"}));
}

}  // namespace
}  // namespace transfer

namespace transfer {
namespace {

// Every check instance of a copy and the reporter use one watch at once: one asks at a time, and the
// others neither wait nor see half an answer (for the thread sanitizer to hold).
TEST(CopyWatch, ChecksAndTheReporterShareItFromManyThreads) {
  plugintest::World w;
  w.replicaServer->On("SHOW SLAVE STATUS", ReplicaStatusRows({.behind = "2"}));
  w.replicaServer->On("SELECT @@GLOBAL.gtid_slave_pos", Gtid("0-1-5"));
  // A second passes at every reading, so that the watch asks again while the others read.
  struct Ticking final : Clock {
    mutable std::atomic<int64_t> ticks{0};
    TimePoint Now() const override { return TimePoint(std::chrono::seconds(ticks.fetch_add(1))); }
    WallTime WallNow() const override { return WallTime(std::chrono::seconds(ticks.load())); }
    bool SleepUntil(const context::Context& ctx, TimePoint) const override { return !ctx.Done(); }
  };
  CopyWatches copies(std::make_shared<Ticking>());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; i++) {
        if (t % 2 == 0) copies.replica.NoteBehind();
        if (t % 2 == 1) copies.replica.NoteCaughtUp();
        EXPECT_FALSE(copies.replica.Look(w.ctx, w.replica->Raw(), w.connector->Raw(), kTag));
        (void)copies.LagLines();
      }
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_EQ(copies.LagLines().size(), 1u);
  EXPECT_EQ(copies.LagLines()[0].find("Lag replica: 2s, at GTID 0-1-5"), 0u) << copies.LagLines()[0];
}

}  // namespace
}  // namespace transfer
