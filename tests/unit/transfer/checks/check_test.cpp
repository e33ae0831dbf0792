#include "pkg/transfer/checks/check.h"
#include "pkg/transfer/checks/check_read.h"
#include "pkg/transfer/failure/failure.h"

#include "pkg/transfer/failure/err.h"
#include "pkg/transfer/observe/metrics.h"

#include <atomic>
#include <chrono>
#include <map>
#include <thread>

#include "pkg/transfer/core/clock.h"
#include "tests/support/manual_clock.h"
#include "tests/unit/transfer/checks/fixture.h"

using namespace std::chrono_literals;

namespace transfer {
namespace {

using mysql::FakeResult;
using testsupport::AccountRows;

const std::string kRead = "/*tid*/SELECT id, balance, version FROM accounts ORDER BY balance";

struct Checks : checkstest::PluginFixture {
  std::shared_ptr<testsupport::ManualClock> clock = std::make_shared<testsupport::ManualClock>();
  const context::Context clocked = WithClock(ctx, clock);
  std::chrono::nanoseconds Elapsed() const { return clock->Now() - testsupport::ManualClock::kStart; }
};

TEST_F(Checks, CheckAtSnapshotComparesWithTheSourceOfTruth) {
  conf->enable_ssot = true;
  ASSERT_FALSE(p.sourceTruth->Transfer(0, 1, 5, 1000));
  // At ts 999 the record still holds 100/100/100; the server shows the transfer: inconsistent.
  server->OnPrefix("/*tid*/SELECT", AccountRows({{0, 95, 1}, {1, 105, 1}, {2, 100, 0}}));
  errors::Error err = Check(ctx, p, 999, true, "tid");
  EXPECT_EQ(err.Message(), "[tid]check failed : check ssot failed: ts 999, id 0, 95 != 100");
  EXPECT_EQ(AfterOpening(), (std::vector<std::string>{"SET innodb_snapshot_seq = 999", kRead, "ROLLBACK"}));

  server->ClearStatements();
  EXPECT_FALSE(Check(ctx, p, 1000, true, "tid"));
}

TEST_F(Checks, CheckWithoutSnapshotIsJudgedOnItsTotal) {
  conf->enable_ssot = true;
  server->OnPrefix("/*tid*/SELECT", AccountRows({{0, 95, 1}, {1, 105, 1}, {2, 100, 0}}));
  EXPECT_FALSE(Check(ctx, p, 5, false, "tid"));
  EXPECT_EQ(AfterOpening(), (std::vector<std::string>{kRead, "ROLLBACK"}));

  server->OnPrefix("/*tid*/SELECT", AccountRows({{0, 95, 1}, {1, 100, 1}, {2, 100, 0}}));
  errors::Error err = Check(ctx, p, 5, false, "tid");
  EXPECT_EQ(err.Message(),
            "[tid]check failed : Inconsistency Detected!\n0: 95 (version 1)\n1: 100 (version 1)\n2: 100 (version 0)\n"
            "Read with ts: 5, expect: 300, actual: 295");
  ASSERT_NE(errors::As<TotalNotMatchError>(err), nullptr);
}

TEST_F(Checks, OpeningStatementIsDrawnEvenly) {
  server->OnPrefix("/*tid*/SELECT", AccountRows({{0, 100, 0}, {1, 100, 0}, {2, 100, 0}}));
  for (int i = 0; i < 200; i++) ASSERT_FALSE(Check(ctx, p, 1, false, "tid"));
  size_t readOnly = 0, begin = 0;
  for (auto& t : server->Texts()) {
    readOnly += t == "START TRANSACTION READ ONLY ";
    begin += t == "BEGIN";
  }
  EXPECT_EQ(readOnly + begin, 200u);
  EXPECT_GT(readOnly, 60u);
  EXPECT_GT(begin, 60u);
}

TEST_F(Checks, FailedReadsGoToTheRunnerAndARefusedSnapshotIsCounted) {
  server->OnPrefix("/*tid*/SELECT", FakeResult::ServerError(1146, "gone"));
  // The runner counts the failed read by its class (this one, a missing table, ends the run), so
  // nothing is logged here.
  errors::Error failed = Check(ctx, p, 7, true, "tid");
  EXPECT_TRUE(IsReadFailure(failed)) << failed.Message();
  EXPECT_EQ(failed.Message(), "GetAccounts failed: failed to query on accounts: Error 1146 (HY000): gone");
  EXPECT_EQ(log.Count("\tERROR\t"), 0u);

  // A refused snapshot is what the snapshot probes look for: counted, and logged at debug level
  // without a stack trace, never as a failure.
  StatsShard stats;
  const context::Context counted = WithStats(ctx, &stats);
  server->OnPrefix("/*tid*/SELECT", FakeResult::ServerError(5013, "snapshot too old"));
  errors::Error err = Check(counted, p, 7, true, "tid");
  const SnapshotTooOldError* old = errors::As<SnapshotTooOldError>(err);
  ASSERT_NE(old, nullptr) << err.Message();
  EXPECT_EQ(old->Ts, 7);
  EXPECT_FALSE(IsReadFailure(err));
  EXPECT_EQ(log.Count("\tDEBUG\t"), 1u);
  EXPECT_EQ(log.Count("Snapshot refused as too old."), 1u);

  // Refused already at the snapshot statement.
  server->On("SET innodb_snapshot_seq = 8", FakeResult::ServerError(5013, "too old"));
  ASSERT_NE(errors::As<SnapshotTooOldError>(Check(counted, p, 8, true, "tid")), nullptr);
  PluginTotals counts;
  stats.AddTo(counts);
  EXPECT_EQ(counts.refused, 2u);
  EXPECT_EQ(counts.checked, 0u);
  EXPECT_EQ(log.Count("\tERROR\t"), 0u);
  server->On("SET innodb_snapshot_seq = 9", FakeResult::ServerError(1193, "unknown"));
  EXPECT_EQ(Check(ctx, p, 9, true, "tid").Message(), "failed to query: Error 1193 (HY000): unknown");
}

TEST_F(Checks, NoConnectionOrTransactionIsAReadFailure) {
  server->FailDials(errors::New("refused"));
  for (const errors::Error& err : {Check(ctx, p, 1, true, "tid"), CheckSessionHint(ctx, p, 1, "tid")}) {
    EXPECT_TRUE(IsReadFailure(err));
    EXPECT_EQ(err.Message(), "create conn failed: refused");
  }
  // No session means the same in every check.
  conf->flashback_query.max_seconds = 1;
  p.sessionHint = std::make_shared<SessionHint>(SessionHint{{"p0"}});
  for (const errors::Error& err : {CheckFlashback(ctx, p, 1, "tid"), CheckFlashbackSessionHint(ctx, p, 1, "tid"),
                                   CheckPeriodically(ctx, p, 1, 1h, 2h, false, "tid")}) {
    EXPECT_TRUE(IsReadFailure(err));
    EXPECT_EQ(err.Message(), "create conn failed: refused");
  }

  server->FailDials({});
  server->On("BEGIN", FakeResult::ServerError(1, "x"));
  server->On("START TRANSACTION READ ONLY ", FakeResult::ServerError(1, "x"));
  for (int i = 0; i < 10; i++) {
    const errors::Error err = Check(ctx, p, 1, false, "tid");
    EXPECT_TRUE(IsReadFailure(err));
    EXPECT_TRUE(err.Message().starts_with("BEGIN failed: ") ||
                err.Message().starts_with("START TRANSACTION READ ONLY failed: "))
        << err.Message();
  }
  EXPECT_EQ(log.Count("\tERROR\t"), 0u);
  for (auto& t : server->Texts()) EXPECT_NE(t, "ROLLBACK");
}

TEST_F(Checks, ARollbackOnALostSessionIsQuiet) {
  server->OnPrefix("/*tid*/SELECT", FakeResult::BadConn());
  EXPECT_TRUE(IsReadFailure(Check(ctx, p, 1, false, "tid")));
  EXPECT_EQ(log.Count("ROLLBACK failed."), 0u);
}

TEST_F(Checks, SessionHintReportsHowTheTransactionWasOpened) {
  p.sessionHint = std::make_shared<SessionHint>(SessionHint{{"p0"}});
  server->OnPrefix("/*tid*/SELECT", AccountRows({{0, 100, 0}, {1, 100, 0}, {2, 50, 0}}));
  for (int i = 0; i < 20; i++) {
    server->ClearStatements();
    errors::Error err = CheckSessionHint(ctx, p, 3, "tid");
    bool readOnly = server->Texts().front() == "START TRANSACTION READ ONLY ";
    EXPECT_EQ(err.Message(), fmt::format("[session hint] check inconsistency failed, readonly: {}, [tid]check with "
                                         "session hint failed : Inconsistency Detected!\n0: 100 (version 0)\n1: 100 (version 0)\n2: 50 (version 0)\n"
                                         "Read with ts: 3, expect: 300, actual: 250",
                                         readOnly));
    EXPECT_EQ(AfterOpening(), (std::vector<std::string>{"SET PARTITION_HINT = 'p0'", kRead,
                                                         "SET PARTITION_HINT = ''", "ROLLBACK"}));
  }
  server->OnPrefix("/*tid*/SELECT", FakeResult::ServerError(5013, "old"));
  errors::Error err = CheckSessionHint(ctx, p, 4, "tid");
  ASSERT_NE(errors::As<SnapshotTooOldError>(err), nullptr) << err.Message();
  EXPECT_TRUE(err.Message().ends_with(", snapshot too old: 4")) << err.Message();
}

TEST_F(Checks, FlashbackRefusalsPassAndOnlyUnexpectedOnesAreLogged) {
  conf->flashback_query.min_seconds = 1;
  conf->flashback_query.max_seconds = 2;
  for (std::string text : {"Snapshot too old", "The snapshot to find is out of range, please adjust scn history configuration",
                           "x The definition of the table required by the flashback query has changed",
                           "Table definition has changed, please retry transaction"}) {
    server->OnPrefix("/*tid*/SELECT", FakeResult::ServerError(1105, text));
    // A refusal comes back at once; the check pauses so that its plugin does not spin.
    server->ClearStatements();
    const Clock::TimePoint start = clock->Now();
    const std::string moment = FlashbackClause(clock->WallNow() - 1s);
    EXPECT_FALSE(clock->Drive([&] { return CheckFlashback(clocked, p, 1, "tid"); }));
    EXPECT_EQ(clock->Now() - start, kRefusedMomentPause);
    ASSERT_EQ(server->Texts().size(), 1u);
    EXPECT_NE(server->Texts()[0].find(moment), std::string::npos) << "a second back on the run's clock";
  }
  EXPECT_EQ(log.Count("\tDEBUG\t"), 4u);
  EXPECT_EQ(log.Count("Flashback moment refused."), 4u);
  server->OnPrefix("/*tid*/SELECT", FakeResult::ServerError(1105, "snapshot too old"));  // case matters
  errors::Error failed = CheckFlashback(ctx, p, 1, "tid");
  EXPECT_TRUE(IsReadFailure(failed));
  EXPECT_TRUE(failed.Message().starts_with("GetAccountsWithFlashbackQuery failed: failed to query on accounts"))
      << failed.Message();

  server->OnPrefix("/*tid*/SELECT", AccountRows({}));
  EXPECT_FALSE(CheckFlashback(ctx, p, 1, "tid")) << "an empty past passes";
  server->OnPrefix("/*tid*/SELECT", AccountRows({{0, 10, 0}, {1, 100, 0}, {2, 100, 0}}));
  errors::Error err = CheckFlashback(ctx, p, 1, "tid");
  EXPECT_TRUE(err.Message().starts_with("[tid]check with flashback query failed, err: Inconsistency Detected!"));
  // The flashback reads never run inside a transaction.
  for (auto& t : server->Texts()) EXPECT_TRUE(t.starts_with("/*tid*/SELECT")) << t;
}

TEST_F(Checks, FlashbackWithSessionHintMessages) {
  p.sessionHint = std::make_shared<SessionHint>(SessionHint{{"p0"}});
  server->OnPrefix("/*tid*/SELECT", AccountRows({{0, 10, 0}, {1, 100, 0}, {2, 100, 0}}));
  errors::Error err = CheckFlashbackSessionHint(ctx, p, 1, "tid");
  EXPECT_TRUE(err.Message().starts_with("[tid]check with session hint + flashback query failed : Inconsistency"))
      << err.Message();
  server->OnPrefix("/*tid*/SELECT", FakeResult::ServerError(1146, "gone"));
  err = CheckFlashbackSessionHint(ctx, p, 1, "tid");
  EXPECT_TRUE(IsReadFailure(err));
  EXPECT_EQ(err.Message(),
            "GetAccountsWithFlashbackQueryAndSessionHint failed: [flashback + session hint]failed to query on accounts: "
            "Error 1146 (HY000): gone");
}

// One whole round on the manual clock: a read every interval from the first, the last pause cut
// short at the total, then the commit; nothing waits in real time.
TEST_F(Checks, PeriodicCheckReadsEveryIntervalUntilTheTotalThenCommits) {
  conf->enable_ssot = true;
  server->OnPrefix("/*tid*/SELECT", AccountRows({{0, 100, 0}, {1, 100, 0}, {2, 100, 0}}));
  std::vector<std::chrono::nanoseconds> readAt;
  server->SetHandler([&](const mysql::FakeStatement& s) -> std::optional<FakeResult> {
    if (s.text == kRead) readAt.push_back(Elapsed());
    return std::nullopt;
  });
  const errors::Error err = clock->Drive([&] { return CheckPeriodically(clocked, p, 50, 10s, 45s, true, "tid"); });
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(readAt, (std::vector<std::chrono::nanoseconds>{0s, 10s, 20s, 30s, 40s}));
  EXPECT_EQ(Elapsed(), 45s) << "the last pause ends at the total, not an interval later";
  const std::vector<std::string> texts = server->Texts();
  EXPECT_EQ(texts.front(), "START TRANSACTION READ ONLY");
  EXPECT_EQ(texts[1], "SET innodb_snapshot_seq = 50");
  EXPECT_EQ(texts.back(), "COMMIT");
  EXPECT_EQ(std::count(texts.begin(), texts.end(), kRead), 5);

  // A total shorter than the interval reads once.
  server->ClearStatements();
  readAt.clear();
  EXPECT_FALSE(clock->Drive([&] { return CheckPeriodically(clocked, p, 50, 1h, 1ms, false, "tid"); }));
  EXPECT_EQ(server->Texts(), (std::vector<std::string>{"START TRANSACTION READ ONLY", kRead, "COMMIT"}));
  EXPECT_EQ(Elapsed(), 45s + 1ms);
}

TEST_F(Checks, PeriodicCheckHoldsTheSourceOfTruthAtItsSnapshot) {
  conf->enable_ssot = true;
  const int64_t ts = 1000;
  server->OnPrefix("/*tid*/SELECT", AccountRows({{0, 100, 0}, {1, 100, 0}, {2, 100, 0}}));
  std::atomic<bool> done{false};
  errors::Error err;
  std::thread check([&] {
    err = CheckPeriodically(clocked, p, ts, 5s, 60s, true, "tid");
    done = true;
  });
  // Between two reads, trimming passes ts.
  EXPECT_TRUE(clock->AwaitSleepers(1)) << "the first read was made";
  EXPECT_FALSE(p.sourceTruth->Transfer(0, 1, 1, 2000));
  EXPECT_FALSE(p.sourceTruth->GC(3000));  // would make ts 1000 unanswerable without the pin
  EXPECT_TRUE(clock->StepUntil([&] { return done.load(); }));
  check.join();
  EXPECT_FALSE(err) << "[" << err.Message() << "] " << testing::PrintToString(server->Texts());
  const std::vector<std::string> texts = server->Texts();
  EXPECT_EQ(std::count(texts.begin(), texts.end(), kRead), 12) << "every read after the trim judged at ts";
}

TEST_F(Checks, PeriodicCheckHoldsTheSourceOfTruthFromTheMomentItsTimestampIsDrawn) {
  conf->enable_ssot = true;
  const int64_t ts = 1000;
  server->OnPrefix("/*tid*/SELECT", AccountRows({{0, 100, 0}, {1, 100, 0}, {2, 100, 0}}));
  // Trimming passes ts while the transaction is being opened, before the snapshot is set.
  server->SetHandler([&](const mysql::FakeStatement& s) -> std::optional<FakeResult> {
    if (s.text != "START TRANSACTION READ ONLY") return std::nullopt;
    EXPECT_FALSE(p.sourceTruth->Transfer(0, 1, 1, 2000));
    EXPECT_FALSE(p.sourceTruth->GC(3000));
    return FakeResult::Ok();
  });
  errors::Error err = CheckPeriodically(ctx, p, ts, 1h, 1ms, true, "tid");
  EXPECT_FALSE(err) << err.Message();
}

TEST_F(Checks, PeriodicCheckEndsOnCancellationOrInconsistency) {
  server->OnPrefix("/*tid*/SELECT", AccountRows({{0, 100, 0}, {1, 100, 0}, {2, 100, 0}}));
  auto [cctx, cancel] = context::WithCancel(clocked);
  std::thread stopper([this, c = cancel] {
    EXPECT_TRUE(clock->AwaitSleepers(1)) << "it pauses after its first read";
    c();
  });
  errors::Error err = CheckPeriodically(cctx, p, 1, 1h, 2h, false, "tid");
  stopper.join();
  EXPECT_TRUE(errors::Is(err, context::Canceled()));
  EXPECT_EQ(Elapsed(), 0s) << "the pause was cut, not waited out";
  EXPECT_EQ(log.Count("Rollback failed."), 0u);

  server->ClearStatements();
  server->OnPrefix("/*tid*/SELECT", AccountRows({{0, 1, 0}, {1, 100, 0}, {2, 100, 0}}));
  err = CheckPeriodically(ctx, p, 1, 1h, 2h, false, "tid");
  ASSERT_NE(errors::As<TotalNotMatchError>(err), nullptr);
  EXPECT_EQ(server->Texts().back(), "ROLLBACK");

  server->ClearStatements();
  server->On("START TRANSACTION READ ONLY", FakeResult::ServerError(1, "no"));
  EXPECT_EQ(CheckPeriodically(ctx, p, 1, 1h, 2h, false, "tid").Message(),
            "START TRANSACTION READ ONLY failed: Error 1 (HY000): no");
}

TEST_F(Checks, CheckAccountsWantsEveryAccountThenTheSourceOfTruthThenTheTotal) {
  auto& f = *this;
  f.conf->enable_ssot = true;
  // A missing account would add up if it held 0: every account the bank had must be there.
  errors::Error lost = CheckAccounts({{0, 200, 0}, {1, 100, 0}}, f.p, 0, false, false);
  EXPECT_EQ(lost.Message(), "[lost rows]Inconsistency Detected: 1 account without a row in a read of every account (2)");
  EXPECT_EQ(errors::As<Anomaly>(lost)->accounts, std::vector<int64_t>{2});
  EXPECT_EQ(Classify(lost), FailureClass::kInconsistency);
  EXPECT_EQ(CheckAccounts({}, f.p, 0, false, false).Message(),
            "[lost rows]Inconsistency Detected: 3 accounts without a row in a read of every account (0, 1 and 2)");
  // Read twice: every account is there, and the total says the rest.
  EXPECT_NE(errors::As<TotalNotMatchError>(
                CheckAccounts({{0, 100, 0}, {1, 100, 0}, {1, 100, 0}, {2, 100, 0}}, f.p, 0, false, false)),
            nullptr);
  // A row the bank never had, with a balance of 0 that leaves the total whole.
  errors::Error stranger = CheckAccounts({{0, 100, 0}, {1, 100, 0}, {2, 100, 0}, {3, 0, 0}}, f.p, 0, false, false);
  EXPECT_EQ(stranger.Message(),
            "[strange rows]Inconsistency Detected: 1 row with ids the bank never had in a read of every account (3)");
  EXPECT_EQ(Classify(stranger), FailureClass::kInconsistency);
  const Accounts whole = {{0, 200, 0}, {1, 0, 0}, {2, 100, 0}};
  EXPECT_FALSE(CheckAccounts(whole, f.p, 0, false, false));
  EXPECT_EQ(CheckAccounts(whole, f.p, 0, false, true).Message(), "check ssot failed: ts 0, id 0, 200 != 100");
  ASSERT_FALSE(f.p.sourceTruth->GC(10));
  EXPECT_EQ(CheckAccounts(whole, f.p, 5, false, true).Message(), "query ssot failed: ts too old");
  f.conf->enable_ssot = false;
  EXPECT_FALSE(CheckAccounts(whole, f.p, 0, false, true));
  EXPECT_FALSE(CheckAccounts({}, f.p, 0, true, false)) << "a flashback read before the accounts existed";
}

// With a share of the bank the other shares' accounts move under the check: only its own are held
// to its source of truth and to what it acknowledged; the total is the bank's.
TEST_F(Checks, AShareHoldsItsOwnAccountsToItsRecordsAndTheBankToItsTotal) {
  conf->enable_ssot = true;
  conf->shard = {1, 2};  // id 1 of 0..2
  const Accounts moved = {{0, 150, 3}, {1, 100, 0}, {2, 50, 3}};
  EXPECT_FALSE(CheckAccounts(moved, p, 0, false, true));
  EXPECT_EQ(CheckAccounts({{0, 100, 0}, {1, 101, 1}, {2, 99, 1}}, p, 0, false, true).Message(),
            "check ssot failed: ts 0, id 1, 101 != 100");
  EXPECT_NE(errors::As<TotalNotMatchError>(CheckAccounts({{0, 151, 3}, {1, 100, 0}, {2, 50, 3}}, p, 0, false, true)),
            nullptr);
  conf->shard = {};
  EXPECT_EQ(CheckAccounts(moved, p, 0, false, true).Message(), "check ssot failed: ts 0, id 0, 150 != 100");

  conf->shard = {1, 2};
  p.acked = std::make_shared<Acked>(3);
  p.acked->Record(0, 5, 100);
  p.acked->Record(1, 5, 100);
  server->OnPrefix("/*tid*/SELECT", testsupport::AccountRows({{0, 100, 4}, {1, 100, 5}, {2, 100, 0}}));
  EXPECT_FALSE(Check(ctx, p, 7, false, "tid"));
  server->OnPrefix("/*tid*/SELECT", testsupport::AccountRows({{0, 100, 5}, {1, 100, 4}, {2, 100, 0}}));
  const errors::Error err = Check(ctx, p, 7, false, "tid");
  const LostCommits* lost = errors::As<LostCommits>(err);
  ASSERT_NE(lost, nullptr);
  ASSERT_EQ(lost->found.size(), 1u);
  EXPECT_EQ(lost->found[0].account, 1);
}

// Only a read that was judged counts as checked: a refusal, a failed read or an inconsistency does not.
TEST_F(Checks, OnlyJudgedReadsCountAsChecked) {
  StatsShard stats;
  const context::Context counted = WithStats(ctx, &stats);
  server->OnPrefix("/*tid*/SELECT", AccountRows({{0, 100, 0}, {1, 100, 0}, {2, 100, 0}}));
  EXPECT_FALSE(Check(counted, p, 1, false, "tid"));
  server->OnPrefix("/*tid*/SELECT", FakeResult::ServerError(5013, "old"));
  EXPECT_TRUE(Check(counted, p, 1, true, "tid"));
  server->OnPrefix("/*tid*/SELECT", AccountRows({{0, 100, 0}, {1, 100, 0}, {2, 1, 0}}));
  EXPECT_TRUE(Check(counted, p, 1, false, "tid"));
  PluginTotals counts;
  stats.AddTo(counts);
  EXPECT_EQ(counts.checked, 1u);
}

}  // namespace
}  // namespace transfer

namespace transfer {
namespace {

// A read of the latest state that begins after an acknowledgement must find it: on a single server,
// on the node that acknowledged, or on any node of a cluster declared causal. A read at a snapshot
// of its own, or one that began before the acknowledgement, is not held to it.
TEST_F(Checks, AReadOfTheLatestStateMustFindWhatWasAcknowledgedBeforeItBegan) {
  const auto behind = testsupport::AccountRows({{0, 100, 0}, {1, 100, 4}, {2, 100, 0}});
  const struct {
    std::string name;
    int node, nodes;
    bool causal;
    int ackedOn;  // -1: what start-up read
    bool useCts;
    bool lost;
  } cases[] = {
      {"a single server", 0, 1, false, 0, false, true},
      {"a read at a snapshot of its own", 0, 1, false, 0, true, false},
      {"the node that acknowledged", 1, 3, false, 1, false, true},
      {"another node", 1, 3, false, 0, false, false},
      {"another node of a causal cluster", 1, 3, true, 0, false, true},
      {"what start-up read, on any node", 1, 3, false, -1, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    p.acked = std::make_shared<Acked>(3, clock);
    clock->Advance(2s);
    if (c.ackedOn < 0) {
      p.acked->Seed(1, 5, 100);
    } else {
      p.acked->Record(1, 5, 100, c.ackedOn);
    }
    // The record counts whole microseconds, rounded up: a read begun within the same one is not held to it.
    clock->Advance(1us);
    p.node = c.node;
    p.nodes = c.nodes;
    conf->causal_reads = c.causal;
    server->OnPrefix("/*tid*/SELECT", behind);
    const errors::Error err = Check(clocked, p, 7, c.useCts, "tid");
    ASSERT_EQ(bool(err), c.lost) << err.Message();
    if (!c.lost) continue;
    const LostCommits* lost = errors::As<LostCommits>(err);
    ASSERT_NE(lost, nullptr) << err.Message();
    EXPECT_FALSE(lost->byTransfer);
    EXPECT_EQ(lost->found[0].account, 1);
    EXPECT_EQ(lost->found[0].readVersion, 4);
    EXPECT_EQ(lost->found[0].acked.version, 5);
    EXPECT_EQ(lost->found[0].readStart, 2s + 1us) << "the read began on the run's clock";
  }

  // Acknowledged in the microsecond the read began, or while it ran: no promise to it.
  p.nodes = 1;
  for (const bool whileRunning : {false, true}) {
    SCOPED_TRACE(whileRunning ? "while it ran" : "as it began");
    p.acked = std::make_shared<Acked>(3, clock);
    clock->Advance(1s);
    if (!whileRunning) p.acked->Record(1, 5, 100);
    server->SetHandler([&](const mysql::FakeStatement& s) -> std::optional<mysql::FakeResult> {
      if (whileRunning && s.text.starts_with("/*tid*/SELECT")) {
        clock->Advance(1s);
        p.acked->Record(1, 5, 100);
      }
      return std::nullopt;
    });
    EXPECT_FALSE(Check(clocked, p, 7, false, "tid"));
  }
}

}  // namespace
}  // namespace transfer

namespace transfer {
namespace {

// ignore_read_error drops a read that could not be made, and nothing else: an inconsistency, or
// a failure that is no read, always reaches the runner.
TEST(IgnoreReadError, OnlyReadFailuresAreDropped) {
  testsupport::LogCapture log;
  const context::Context ctx = logutils::WithLogger(context::Context(), log.Logger());
  const errors::Error readFailed = ReadFailed("read follower failed", errors::New("client error 2013: lost"));
  const errors::Error inconsistency = Inconsistencyf("[replica]Inconsistency Detected: balance not match");
  const errors::Error other = errors::New("set slave snapshot_seq failed");
  const struct {
    std::string name;
    bool ignore;
    errors::Error err;
    bool dropped;
  } cases[] = {
      {"a read failure, ignored", true, readFailed, true},
      {"a read failure, not ignored", false, readFailed, false},
      {"an inconsistency is never ignored", true, inconsistency, false},
      {"an inconsistency found by a read that is marked failed", true, ReadFailed("read", inconsistency), false},
      {"another failure", true, other, false},
      {"nothing", true, errors::Error(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = log.Count("Check replica consistent failed.");
    const errors::Error out = DropIgnoredReadFailure(ctx, c.ignore, c.err, "Check replica consistent failed.");
    if (c.dropped) {
      EXPECT_FALSE(out);
      EXPECT_EQ(log.Count("Check replica consistent failed."), before + 1);
    } else {
      EXPECT_EQ(out.Message(), c.err.Message());
      EXPECT_EQ(IsInconsistency(out), IsInconsistency(c.err));
      EXPECT_EQ(log.Count("Check replica consistent failed."), before);
    }
  }
}

}  // namespace
}  // namespace transfer
