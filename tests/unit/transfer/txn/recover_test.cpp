// Recovery of the driver's leftover XA branches against a scripted server: which branches are
// ended and how, which are left alone, and what start-up logs.
#include "pkg/transfer/txn/recover.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <set>

#include "pkg/logutils/ctx.h"
#include "pkg/transfer/core/clock.h"
#include "pkg/transfer/core/config.h"
#include "pkg/transfer/core/tso.h"
#include "pkg/transfer/txn/trx.h"
#include "pkg/transfer/txn/xa_id.h"
#include "tests/support/log_capture.h"
#include "tests/support/manual_clock.h"
#include "tests/support/mysql/fake.h"

namespace transfer {
namespace {

using mysql::FakeResult;

// Feeds recovery made-up XA RECOVER listings and checks which prepared branches it rolls back,
// commits or leaves alone. A Branch is one row of such a listing: data holds both id parts run
// together, and the two lengths say where to cut, so 6 and 1 split XID_771 into XID_77 and 1.
// Listing turns the rows into the server's answer, RecoverAll ends branches and returns tallies or
// the first error, and RecoverAtStart is judged by what it logs. The fixture routes that log
// through the context into a capture.
struct Branch {
  std::string formatID = "1";
  int64_t gtridLength;
  int64_t bqualLength;
  std::string data;
};

// Every column is sent as text. An empty vector still yields the column names, which is how a
// server with no prepared branches answers.
FakeResult Listing(const std::vector<Branch>& branches) {
  std::vector<std::vector<std::optional<std::string>>> rows;
  for (const Branch& b : branches) {
    rows.push_back({b.formatID, std::to_string(b.gtridLength), std::to_string(b.bqualLength), b.data});
  }
  return FakeResult::Rows({"formatID", "gtrid_length", "bqual_length", "data"}, rows);
}

struct Recovery : ::testing::Test {
  std::shared_ptr<mysql::FakeServer> server = mysql::FakeServer::New();
  std::shared_ptr<mysql::Pool> pool = server->NewPool();
  testsupport::LogCapture log;
  // The context takes its logger from the capture, so log has to be declared before it.
  context::Context ctx = logutils::WithLogger(context::Context(), log.Logger());
};

TEST(DriverXaId, OnlyTheIdsTheTransactionsMakeAreTheDriversOwn) {
  // The wrapper's own text is the reference: whatever it names must be recognised.
  auto tso = NewTSO();
  mysql::PooledConn unused;
  Config conf;
  for (int branch : {0, 1, 2}) {
    XATrx trx = NewXATrxWithBranch(context::Context(), *tso, unused, conf, branch);
    (void)trx.StartWithTs(7340032064);  // fails on the closed handle, but fixes the id
    EXPECT_EQ(trx.Xid(), fmt::format("'XID_7340032064','{}'", branch));
    auto id = ParseDriverXaId(1, "XID_7340032064", std::to_string(branch));
    ASSERT_TRUE(id);
    EXPECT_EQ(id->startTs, 7340032064);
    EXPECT_EQ(id->branch, branch);
  }

  // With the process's tag, as a run names its branches.
  const std::string tag = NewXaProcessTag();
  ASSERT_EQ(tag.size(), 8u);
  XATrx tagged = NewXATrxWithBranch(context::Context(), *tso, unused, conf, 2, tag);
  (void)tagged.StartWithTs(7340032064);
  EXPECT_EQ(tagged.Xid(), "'XID_7340032064_" + tag + "','2'");
  auto parsed = ParseDriverXaId(1, "XID_7340032064_" + tag, "2");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, (DriverXaId{7340032064, 2, tag}));
  // Two processes draw two tags: their branches never share an id.
  std::set<std::string> tags;
  for (int i = 0; i < 100; i++) tags.insert(NewXaProcessTag());
  EXPECT_GT(tags.size(), 95u);

  struct Case {
    int64_t formatID;
    std::string gtrid, bqual;
  };
  for (const Case& c : std::vector<Case>{{1, "app1", "0"},
                                         {1, "XID_12_", "0"},
                                         {1, "XID_12_0123456", "0"},
                                         {1, "XID_12_0123456789", "0"},
                                         {1, "XID_12_0123456G", "0"},
                                         {1, "XID_12_ABCDEF01", "0"},
                                         {1, "XID_12_01234567_", "0"},
                                         {1, "XID__01234567", "0"},
                                         {1, "XID_12", ""},
                                         {2, "XID_12", "0"},
                                         {1, "XID_012", "0"},
                                         {1, "XID_+12", "0"},
                                         {1, "XID_12 ", "0"},
                                         {1, "XID_", "0"},
                                         {1, "xid_12", "0"},
                                         {1, "XID_12", "01"},
                                         {1, "XID_12", "a"},
                                         {1, "XID_99999999999999999999", "0"}}) {
    EXPECT_FALSE(ParseDriverXaId(c.formatID, c.gtrid, c.bqual)) << c.formatID << " " << c.gtrid << "," << c.bqual;
  }
}

TEST_F(Recovery, EndsOnlyTheDriversBranchesAndListsTheOthers) {
  server->Expect("XA RECOVER", Listing({
                                   {"1", 4, 2, "app1b1"},           // another application
                                   {"1", 6, 1, "XID_77" "1"},       // both branches listed: 2 before 1
                                   {"1", 6, 1, "XID_77" "2"},
                                   {"1", 6, 1, "XID_88" "2"},       // branch 1 committed: finish branch 2
                                   {"2", 6, 1, "XID_99" "0"},       // our shape, another format id
                                   {"1", 6, 0, "it's\\x"},          // no qualifier
                                   {"1", 5, 1, "XID_5" "0"},        // a basic transfer
                                   {"1", 20, 1, "XID_1"},           // lengths that do not fit
                               }));
  // Branch 2 goes first because branch 2 alone is read as the sign that branch 1 has committed.
  // Were 1 rolled back first and recovery cut short there, the next run would commit 2 and apply
  // half a transfer.
  server->Expect("XA ROLLBACK 'XID_77','2'");
  server->Expect("XA ROLLBACK 'XID_77','1'");
  // Branch 1 of XID_88 is not in the listing, so its half has taken effect; rolling back branch 2
  // would lose the other half.
  server->Expect("XA COMMIT 'XID_88','2'");
  server->Expect("XA ROLLBACK 'XID_5','0'");
  auto got = RecoverAll(ctx, *pool);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(server->Pending(), 0u);
  // Five are the listing itself, three rollbacks and one commit; the four foreign branches cause
  // no statement.
  EXPECT_EQ(server->Texts().size(), 5u) << "nothing else is sent";
  EXPECT_EQ(got->rolledBack, 3);
  EXPECT_EQ(got->committed, 1);
  // Each foreign branch is written so that an operator can paste it into an XA statement. An id
  // with a quote or backslash is given in hex: it's\x is the bytes 69 74 27 73 5C 78. For the last
  // one the lengths ask for 21 bytes but data has 5, so it cannot be split and is shown raw.
  EXPECT_EQ(got->foreign, (std::vector<std::string>{"'app1','b1',1", "'XID_99','0',2", "X'697427735C78','',1",
                                                    "'XID_1' (format id 1, gtrid_length 20, bqual_length 1)"}));
}

// A stopped run's XA PREPARE of branch 2 may still be waiting on the server (behind a backup's
// lock, say): branch 1 must not be rolled back before that statement is ended and branch 2 looked
// for again, or branch 2 prepares alone and a later start takes it for a committed transfer's rest.
// Branches of one global transaction go together only when the whole id, tag included, is one.
TEST_F(Recovery, TaggedBranchesAreEndedByTheirWholeId) {
  server->Expect("XA RECOVER", Listing({
                                   {"1", 15, 1, "XID_77_0000000a" "2"},  // branch 1 committed: finish it
                                   {"1", 15, 1, "XID_77_0000000b" "1"},  // both listed: 2 before 1
                                   {"1", 15, 1, "XID_77_0000000b" "2"},
                               }));
  server->Expect("XA COMMIT 'XID_77_0000000a','2'");
  server->Expect("XA ROLLBACK 'XID_77_0000000b','2'");
  server->Expect("XA ROLLBACK 'XID_77_0000000b','1'");
  auto got = RecoverAll(ctx, *pool);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(server->Pending(), 0u) << testing::PrintToString(server->Texts());
  EXPECT_EQ(got->committed, 1);
  EXPECT_EQ(got->rolledBack, 2);
}

// At the end of a run only its own branches are ended (another process's share of the bank may
// still be running), and those still prepared afterwards are named.
TEST_F(Recovery, AtTheEndOnlyThisRunsBranchesAreEndedAndWhatStaysIsNamed) {
  server->Expect("XA RECOVER", Listing({
                                   {"1", 15, 1, "XID_77_0000000a" "2"},  // ours, alone: finished
                                   {"1", 15, 1, "XID_78_0000000a" "0"},  // ours: rolled back, but refused
                                   {"1", 15, 1, "XID_79_0000000b" "0"},  // another process's: untouched
                               }));
  server->Expect("XA COMMIT 'XID_77_0000000a','2'");
  server->Expect("XA ROLLBACK 'XID_78_0000000a','0'", FakeResult::ServerError(1402, "XA_RBROLLBACK"));
  server->Expect("XA RECOVER", Listing({
                                   {"1", 15, 1, "XID_78_0000000a" "0"},
                                   {"1", 15, 1, "XID_79_0000000b" "0"},
                               }));
  auto left = EndThisRunsBranches(ctx, *pool, {}, "0000000a");
  ASSERT_TRUE(left) << left.error().Message();
  EXPECT_EQ(*left, std::vector<std::string>{"'XID_78_0000000a','0'"});
  EXPECT_EQ(server->Pending(), 0u) << testing::PrintToString(server->Texts());
}

// At a start beside live processes of the driver (the other shares of the bank, a run on another
// bank), the branches of a process that holds its tag's lock are its own to end: not one statement
// names them, not even a KILL of the session preparing its branch 2. A process gone leaves its
// branches to whoever starts next.
TEST_F(Recovery, TheBranchesOfALiveProcessAreLeftToIt) {
  server->Expect("XA RECOVER", Listing({
                                   {"1", 15, 1, "XID_77_0000000a" "1"},  // live: its branch 2 preparing
                                   {"1", 15, 1, "XID_78_0000000a" "2"},  // live, lone branch 2
                                   {"1", 15, 1, "XID_79_0000000b" "0"},  // gone
                                   {"1", 6, 1, "XID_80" "0"},            // no tag: no process to ask
                               }));
  server->Expect("SELECT IS_USED_LOCK('transfer:xa:0000000a'), IS_USED_LOCK('transfer:xa:0000000b')",
                 FakeResult::Rows({"a", "b"}, {{"55", std::nullopt}}));
  server->Expect("XA ROLLBACK 'XID_79_0000000b','0'");
  server->Expect("XA ROLLBACK 'XID_80','0'");
  auto got = RecoverAll(ctx, *pool, {.leaveLiveProcesses = true});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(server->Pending(), 0u) << testing::PrintToString(server->Texts());
  EXPECT_EQ(got->rolledBack, 2);
  EXPECT_EQ(got->live, (std::vector<std::string>{"'XID_77_0000000a','1'", "'XID_78_0000000a','2'"}));
  EXPECT_TRUE(got->attached.empty());

  // A server that takes no user lock keeps no live process's lock either.
  server->Expect("XA RECOVER", Listing({{"1", 15, 1, "XID_79_0000000b" "0"}}));
  server->Expect("SELECT IS_USED_LOCK('transfer:xa:0000000b')", FakeResult::ServerError(1305, "no GET_LOCK"));
  server->Expect("XA ROLLBACK 'XID_79_0000000b','0'");
  got = RecoverAll(ctx, *pool, {.leaveLiveProcesses = true});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->rolledBack, 1);
}

TEST_F(Recovery, ALoneBranchOneWaitsForTheStatementsOfItsBranchTwo) {
  const std::string looking =
      R"(SELECT ID FROM information_schema.PROCESSLIST WHERE ID <> CONNECTION_ID() AND INFO LIKE '%\'XID_77\',\'2\'%')";
  const FakeResult none = FakeResult::Rows({"ID"}, {});
  struct Case {
    std::string name;
    std::vector<FakeResult> looks;  // the process list, look after look
    FakeResult relisting;
    std::vector<std::string> endings;
  };
  const Case cases[] = {
      {"nothing running", {none}, Listing({{"1", 6, 1, "XID_77" "1"}}), {"XA ROLLBACK 'XID_77','1'"}},
      {"the prepare ended, and it had taken effect",
       {FakeResult::Rows({"ID"}, {{"41"}}), none},
       Listing({{"1", 6, 1, "XID_77" "1"}, {"1", 6, 1, "XID_77" "2"}}),
       {"XA ROLLBACK 'XID_77','2'", "XA ROLLBACK 'XID_77','1'"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server = mysql::FakeServer::New();
    pool = server->NewPool();
    server->Expect("XA RECOVER", Listing({{"1", 6, 1, "XID_77" "1"}}));
    for (size_t i = 0; i < c.looks.size(); i++) {
      server->Expect(looking, c.looks[i]);
      if (i + 1 < c.looks.size()) server->Expect("KILL 41");
    }
    server->Expect("XA RECOVER", c.relisting);
    for (const std::string& e : c.endings) server->Expect(e);
    auto got = RecoverAll(ctx, *pool);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(server->Pending(), 0u) << testing::PrintToString(server->Texts());
    EXPECT_EQ(got->rolledBack, static_cast<int64_t>(c.endings.size()));
  }

  // A statement that stays: branch 1 is not touched, and the start goes on with a warning.
  server = mysql::FakeServer::New();
  pool = server->NewPool();
  server->Expect("XA RECOVER", Listing({{"1", 6, 1, "XID_77" "1"}}));
  server->On(looking, FakeResult::Rows({"ID"}, {{"41"}}));
  auto clock = std::make_shared<testsupport::ManualClock>();
  auto stuck = clock->Drive([&] {
    return RecoverAll(WithClock(ctx, clock), *pool,
                      {.commitTs = std::nullopt, .attachedWait = std::chrono::milliseconds(150)});
  });
  ASSERT_FALSE(stuck);
  EXPECT_EQ(stuck.error().Message(), "a statement on XA branch 'XID_77','2' is still running after KILL");
  for (const std::string& t : server->Texts()) EXPECT_FALSE(t.starts_with("XA ROLLBACK")) << t;
}

TEST_F(Recovery, ALeftoverBranchCommitsAtTheGivenTimestampOnItsOwnSession) {
  server->Expect("XA RECOVER", Listing({{"1", 6, 1, "XID_88" "2"}}));
  server->Expect("SET innodb_commit_seq = 4194303");
  server->Expect("XA COMMIT 'XID_88','2'");
  auto got = RecoverAll(ctx, *pool, {.commitTs = 4194303});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(server->TextsOf(1).size(), 3u) << "the commit timestamp is a session variable";

  // Below every snapshot the new run reads, above every timestamp of the run that left it.
  auto wall = std::make_shared<testsupport::ManualClock>();
  wall->SetWall(Clock::WallTime(std::chrono::milliseconds(1000)));
  auto tso = NewTSO(wall);
  Config conf;
  EXPECT_FALSE(RecoverOptionsFor(conf, *tso).commitTs);
  conf.enable_cts = true;
  EXPECT_EQ(RecoverOptionsFor(conf, *tso).commitTs, (int64_t{1000} << kPhysicalShift) - 1);
  EXPECT_LT(*RecoverOptionsFor(conf, *tso).commitTs, tso->Next());
}

TEST_F(Recovery, FailuresAndWhatStartUpLogs) {
  struct Case {
    std::string name;
    std::function<void()> script;
    std::string error;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"refused", [&] { server->Expect("XA RECOVER", FakeResult::ServerError(1227, "denied")); },
       "XA RECOVER failed: Error 1227 (HY000): denied", true},
      {"no connection",
       [&] {
         pool = server->NewPool();  // none idle
         server->FailDials(errors::New("connection refused"));
       },
       "create conn failed: connection refused", false},
      {"lost", [&] { server->Expect("XA RECOVER", FakeResult::BadConn()); }, "XA RECOVER failed: ", false},
      {"an ending fails",
       [&] {
         server->Expect("XA RECOVER", Listing({{"1", 5, 1, "XID_4" "0"}, {"1", 5, 1, "XID_6" "0"}}));
         server->Expect("XA ROLLBACK 'XID_4','0'", FakeResult::ServerError(1399, "rmfail"));
       },
       "XA ROLLBACK 'XID_4','0' failed: Error 1399 (HY000): rmfail", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.script();
    auto got = RecoverAll(ctx, *pool);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Message().starts_with(c.error)) << got.error().Message();
    EXPECT_EQ(errors::As<XARecoverRefused>(got.error()) != nullptr, c.refused);
    for (const std::string& t : server->Texts()) EXPECT_NE(t, "XA ROLLBACK 'XID_6','0'") << "the first failure ends it";
    server->FailDials({});
    server->ClearStatements();

    log.Clear();
    c.script();
    // What a failure may leave prepared is said to the caller; a server without XA keeps nothing.
    const errors::Error left = RecoverAtStart(ctx, *pool, {});
    EXPECT_EQ(log.Matching("\tWARN\t").size(), c.refused ? 0u : 1u);
    EXPECT_EQ(static_cast<bool>(left), !c.refused);
    if (left) {
      EXPECT_TRUE(left.Message().starts_with("the XA branches a stopped run left prepared could not be ended: " +
                                             c.error))
          << left.Message();
    }
    server->FailDials({});
    server->ClearStatements();
  }
}

TEST_F(Recovery, ABranchStillAttachedToASessionIsTriedAgainThenLeftAlone) {
  // XID_4 belongs to the session of a run that is just going away: unknown twice, then gone.
  // XID_9's two branches belong to a live run: unknown for as long as it runs.
  server->Expect("XA RECOVER", Listing({{"1", 5, 1, "XID_4" "0"}, {"1", 5, 1, "XID_9" "1"}, {"1", 5, 1, "XID_9" "2"},
                                        {"1", 5, 1, "XID_7" "0"}}));
  int unknown = 2;
  server->SetHandler([&](const mysql::FakeStatement& st) -> std::optional<FakeResult> {
    if (st.text == "XA ROLLBACK 'XID_4','0'" && unknown-- > 0) return FakeResult::ServerError(1397, "XAER_NOTA");
    if (st.text.starts_with("XA ROLLBACK 'XID_9'")) return FakeResult::ServerError(1397, "XAER_NOTA");
    return std::nullopt;
  });
  RecoverOptions opts;
  opts.attachedWait = std::chrono::milliseconds(300);
  // The waits pass on a clock that moves only while recovery sleeps: however slow the machine,
  // XID_4 is free within the wait and XID_9 never is.
  auto clock = std::make_shared<testsupport::ManualClock>();
  auto got = clock->Drive([&] { return RecoverAll(WithClock(ctx, clock), *pool, opts); });
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->rolledBack, 2);  // XID_4 once it was free, and XID_7 after the live one
  EXPECT_EQ(got->attached, std::vector<std::string>{"'XID_9','2'"});
  auto texts = server->Texts();
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "XA ROLLBACK 'XID_4','0'"), 3);
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "XA ROLLBACK 'XID_9','1'"), 0) << "a live transfer stays whole";
  EXPECT_EQ(texts.back(), "XA ROLLBACK 'XID_7','0'");

  log.Clear();
  server->ClearStatements();
  server->Expect("XA RECOVER", Listing({{"1", 5, 1, "XID_9" "0"}}));
  opts.attachedWait = std::chrono::milliseconds(0);
  EXPECT_EQ(RecoverAtStart(ctx, *pool, opts).Message(),
            "XA branches of this driver are still prepared, attached to a live session, and hold their rows: "
            "'XID_9','0'");
  const auto warned = log.Matching("\tWARN\t");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].find("still attached to a live session"), std::string::npos) << warned[0];
  EXPECT_NE(warned[0].find("'XID_9','0'"), std::string::npos) << warned[0];
}

TEST_F(Recovery, OtherApplicationsBranchesAreNamedInOneWarning) {
  server->Expect("XA RECOVER", Listing({{"1", 4, 0, "app1"}, {"1", 5, 1, "XID_3" "0"}, {"3", 1, 1, "ab"}}));
  EXPECT_FALSE(RecoverAtStart(ctx, *pool, {})) << "another application's branches are no reason to stop";
  auto warnings = log.Matching("\tWARN\t");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("\"branches\": \"'app1','',1; 'a','b',3\""), std::string::npos) << warnings[0];
  EXPECT_EQ(server->Texts(), (std::vector<std::string>{"XA RECOVER", "XA ROLLBACK 'XID_3','0'"}));

  log.Clear();
  server->Expect("XA RECOVER", Listing({}));
  EXPECT_FALSE(RecoverAtStart(ctx, *pool, {}));
  EXPECT_TRUE(log.Matching("\tWARN\t").empty());
}

}  // namespace
}  // namespace transfer

namespace transfer {
namespace {

// A failure to read the process list names the step and its cause once, as the server said it; so
// does the whole start that it ends.
TEST_F(Recovery, AProcessListThatCannotBeReadIsNamedWithItsCauseOnce) {
  const std::string looking =
      R"(SELECT ID FROM information_schema.PROCESSLIST WHERE ID <> CONNECTION_ID() AND INFO LIKE '%\'XID_77\',\'2\'%')";
  server->Expect("XA RECOVER", Listing({{"1", 6, 1, "XID_77" "1"}}));
  server->Expect(looking, FakeResult::ServerError(1227, "Access denied; you need the PROCESS privilege", "42000"));
  const errors::Error err = RecoverAtStart(ctx, *pool, {});
  EXPECT_EQ(err.Message(),
            "the XA branches a stopped run left prepared could not be ended: reading the process list failed: Error "
            "1227 (42000): Access denied; you need the PROCESS privilege");
}

}  // namespace
}  // namespace transfer
