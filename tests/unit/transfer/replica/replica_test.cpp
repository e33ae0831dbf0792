// The replica read check against a scripted primary and replica: its statements in both modes,
// the catch-up protocol's failures, the comparison rules and their order, and what is only logged.
#include "pkg/transfer/replica/replica.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "pkg/mysql/errors.h"
#include "pkg/transfer/checks/explain_copy.h"
#include "pkg/transfer/failure/err.h"
#include "pkg/transfer/failure/failure.h"
#include "tests/support/plugin_world.h"
#include "tests/support/snapshot_position.h"

namespace transfer {
namespace {

using mysql::FakeResult;
using testsupport::AccountRows;
using testsupport::SnapshotPosition;

constexpr const char* kRead = "SELECT id, balance, version FROM accounts ORDER BY balance";

FakeResult AppliedIndex(std::string v) { return FakeResult::Rows({"Variable_name", "Value"}, {{"Applied_index", v}}); }

struct ReplicaReadWorld : plugintest::World {
  std::string Read() const { return "/*" + traceId + "*/" + kRead; }
  errors::Error Check() { return CheckReplica(ctx, *tso, connector->Raw(), replica->Raw(), *conf, traceId); }
};

struct ReplicaRead : ::testing::Test, ReplicaReadWorld {};

TEST_F(ReplicaRead, WithCtsCatchesUpAtOneSnapshotAndRollsBackReplicaFirst) {
  conf->enable_cts = true;
  conf->replica_read.replica_read_hint = "/*+r*/";
  conf->replica_read.session_var = "SET s = 1";
  primary->On("SHOW GLOBAL STATUS LIKE 'Applied_index'", AppliedIndex("77"));
  primary->On(Read(), AccountRows({{1, 12, 3}, {0, 8, 2}}));
  replicaServer->On("/*" + traceId + "*//*+r*/" + kRead, AccountRows({{0, 8, 2}, {1, 12, 3}}));

  ASSERT_FALSE(Check());
  EXPECT_EQ(Order(), (std::vector<std::string>{
                         "M:START TRANSACTION READ ONLY",
                         "M:SET innodb_snapshot_seq = 1000",
                         "S:START TRANSACTION READ ONLY",
                         "S:SET innodb_snapshot_seq = 1000",
                         "M:SHOW GLOBAL STATUS LIKE 'Applied_index'",
                         "S:SET read_lsn = 77",
                         "M:" + Read(),
                         "S:SET s = 1",
                         "S:/*" + traceId + "*//*+r*/" + kRead,
                         "S:ROLLBACK",
                         "M:ROLLBACK",
                     }));
  ExpectNothingInUse();
  EXPECT_TRUE(log.Entries().empty());
}

TEST_F(ReplicaRead, WithoutCtsEachSideIsOneReadOnlyTransactionAndNothingElse) {
  primary->On(Read(), AccountRows({{0, 10, 1}, {1, 10, 1}}));
  replicaServer->On(Read(), AccountRows({{0, 10, 1}, {1, 10, 1}}));
  ASSERT_FALSE(Check());
  EXPECT_EQ(Order(), (std::vector<std::string>{
                         // A primary that keeps no binary-log position for its snapshots.
                         "M:START TRANSACTION WITH CONSISTENT SNAPSHOT",
                         "M:SHOW SESSION STATUS LIKE 'binlog_snapshot_%'",
                         "M:ROLLBACK",
                         "M:START TRANSACTION READ ONLY",
                         "S:START TRANSACTION READ ONLY",
                         "M:" + Read(),
                         "S:" + Read(),
                         "S:ROLLBACK",
                         "M:ROLLBACK",
                     }));
  ExpectNothingInUse();
}

TEST_F(ReplicaRead, WithoutCtsTheReplicaIsReadOnceItHasAppliedThePrimarysSnapshot) {
  struct Case {
    std::string name;
    FakeResult replicaRows;
    FakeResult waited;
    std::string want;  // the error's start; empty: none
  };
  const Case cases[] = {
      {"caught up and equal", AccountRows({{0, 10, 1}, {1, 10, 1}}), FakeResult::Rows({"w"}, {{"0"}}), ""},
      {"newer on the replica", AccountRows({{0, 9, 2}, {1, 11, 2}}), FakeResult::Rows({"w"}, {{"0"}}), ""},
      // A transaction the replica skipped: the total is whole, the rows are a version behind.
      {"a version behind", AccountRows({{0, 10, 0}, {1, 10, 0}}), FakeResult::Rows({"w"}, {{"0"}}),
       "[replica]Inconsistency Detected: slave version is earlier than master (id = 0, master version = 1, slave "
       "version = 0"},
      {"a balance that differs at one version", AccountRows({{0, 11, 1}, {1, 9, 1}}), FakeResult::Rows({"w"}, {{"0"}}),
       "[replica]Inconsistency Detected: balance not match"},
      // Too far behind to wait for: compared where the versions agree, as without positions.
      {"behind, waited in vain", AccountRows({{0, 10, 0}, {1, 10, 0}}), FakeResult::Rows({"w"}, {{"-1"}}), ""},
      {"not a replica", AccountRows({{0, 10, 1}, {1, 10, 1}}), FakeResult::Rows({"w"}, {{std::nullopt}}),
       "MASTER_GTID_WAIT failed: not a replica"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    plugintest::World f;
    f.primary->On("SHOW SESSION STATUS LIKE 'binlog_snapshot_%'", SnapshotPosition("binlog.000002", "4711"));
    f.primary->On("SELECT BINLOG_GTID_POS('binlog.000002', 4711)", FakeResult::Rows({"p"}, {{"0-1-42"}}));
    f.primary->OnPrefix("/*" + f.traceId + "*/SELECT", AccountRows({{0, 10, 1}, {1, 10, 1}}));
    f.replicaServer->On("SELECT MASTER_GTID_WAIT('0-1-42', 5)", c.waited);
    f.replicaServer->OnPrefix("/*" + f.traceId + "*/SELECT", c.replicaRows);
    bool ownViews = false;
    errors::Error err = CheckReplica(f.ctx, *f.tso, f.connector->Raw(), f.replica->Raw(), *f.conf, f.traceId, &ownViews);
    if (c.want.empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      EXPECT_EQ(err.Message().find(c.want), 0u) << err.Message();
    }
    EXPECT_FALSE(ownViews);
    const auto order = f.Order();
    ASSERT_GE(order.size(), 5u);
    EXPECT_EQ(order[0], "M:START TRANSACTION WITH CONSISTENT SNAPSHOT");
    EXPECT_EQ(order[1], "M:SHOW SESSION STATUS LIKE 'binlog_snapshot_%'");
    // The primary's read and its position come from one snapshot, ended before the replica waits.
    EXPECT_EQ(order[3], "M:SELECT BINLOG_GTID_POS('binlog.000002', 4711)");
    EXPECT_EQ(order[4], "M:ROLLBACK");
    EXPECT_EQ(order[5], "S:SELECT MASTER_GTID_WAIT('0-1-42', 5)");
    f.ExpectNothingInUse();
  }
}

// A replica that lags more than the wait: the primary's read it did not reach is kept, the next rounds
// wait for that position rather than a newer one, and once there the replica is held to that read, so
// a transaction it skipped is found however far behind it runs.
TEST_F(ReplicaRead, AReadTheReplicaDidNotReachIsComparedOnceItHas) {
  primary->On("SHOW SESSION STATUS LIKE 'binlog_snapshot_%'", SnapshotPosition("binlog.000002", "4711"));
  primary->On("SELECT BINLOG_GTID_POS('binlog.000002', 4711)", FakeResult::Rows({"p"}, {{"0-1-42"}}));
  primary->OnPrefix("/*" + traceId + "*/SELECT", AccountRows({{0, 10, 1}, {1, 10, 1}}));
  // The replica's rows stay a version behind: it skipped the transaction that made version 1.
  replicaServer->OnPrefix("/*" + traceId + "*/SELECT", AccountRows({{0, 10, 0}, {1, 10, 0}}));
  replicaServer->On("SELECT MASTER_GTID_WAIT('0-1-42', 5)", FakeResult::Rows({"w"}, {{"-1"}}));
  bool ownViews = false;
  std::optional<PendingRead> pending;
  auto round = [&] {
    return CheckReplica(ctx, *tso, connector->Raw(), replica->Raw(), *conf, traceId, &ownViews, nullptr, &pending);
  };
  ASSERT_FALSE(round()) << "behind: read in views of its own";
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->gtid, "0-1-42");
  // The primary has moved on; the replica is still waited for at the kept position.
  primary->On("SELECT BINLOG_GTID_POS('binlog.000002', 4711)", FakeResult::Rows({"p"}, {{"0-1-99"}}));
  ASSERT_FALSE(round());
  replicaServer->On("SELECT MASTER_GTID_WAIT('0-1-42', 5)", FakeResult::Rows({"w"}, {{"0"}}));
  errors::Error err = round();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().find("[replica]Inconsistency Detected: slave version is earlier than master"), 0u)
      << err.Message();
  const CopyEvidence* e = errors::As<CopyEvidence>(err);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->position, "GTID 0-1-42 (binlog.000002:4711 on the primary)");
  EXPECT_FALSE(pending);
  const auto order = Order();
  EXPECT_EQ(std::count(order.begin(), order.end(), "S:SELECT MASTER_GTID_WAIT('0-1-42', 5)"), 3);
  EXPECT_EQ(std::count(order.begin(), order.end(), "S:SELECT MASTER_GTID_WAIT('0-1-99', 5)"), 0);
  EXPECT_EQ(std::count(order.begin(), order.end(), "M:SHOW SESSION STATUS LIKE 'binlog_snapshot_%'"), 1)
      << "no new read of the primary while one waits for the replica";
  ExpectNothingInUse();
}

TEST_F(ReplicaRead, APrimaryWithoutPositionsIsAskedOnceAndReadInItsOwnViewsAfterwards) {
  auto plugin = Make("replica_read");
  primary->OnPrefix("/*", AccountRows({{0, 10, 1}, {1, 10, 1}}));
  replicaServer->OnPrefix("/*", AccountRows({{0, 10, 1}, {1, 10, 1}}));
  for (int i = 0; i < 3; i++) ASSERT_FALSE(plugin->Round(ctx, traceId));
  const auto order = Order();
  EXPECT_EQ(std::count(order.begin(), order.end(), "M:SHOW SESSION STATUS LIKE 'binlog_snapshot_%'"), 1);
  EXPECT_EQ(std::count(order.begin(), order.end(), "M:START TRANSACTION READ ONLY"), 3);
}

TEST_F(ReplicaRead, CatchUpFailuresEndTheRoundAfterRollingBack) {
  struct Case {
    std::string name;
    bool onPrimary;
    std::string statement;
    FakeResult answer;
    std::string want;
    std::vector<std::string> rollbacks;  // in order
  };
  const std::vector<Case> cases = {
      {"primary begin", true, "START TRANSACTION READ ONLY", FakeResult::ServerError(1045, "denied"),
       "create trx failed: Error 1045 (HY000): denied", {}},
      {"primary snapshot", true, "SET innodb_snapshot_seq = 1000", FakeResult::ServerError(1193, "unknown"),
       "set master snapshot_seq failed: Error 1193 (HY000): unknown", {"M:ROLLBACK"}},
      {"replica begin", false, "START TRANSACTION READ ONLY", FakeResult::ServerError(1045, "denied"),
       "create trx failed: Error 1045 (HY000): denied", {"M:ROLLBACK"}},
      {"replica snapshot", false, "SET innodb_snapshot_seq = 1000", FakeResult::ServerError(1193, "unknown"),
       "set slave snapshot_seq failed: Error 1193 (HY000): unknown", {"S:ROLLBACK", "M:ROLLBACK"}},
      {"status refused", true, "SHOW GLOBAL STATUS LIKE 'Applied_index'", FakeResult::ServerError(1227, "denied"),
       "master get lsn failed: Error 1227 (HY000): denied", {"S:ROLLBACK", "M:ROLLBACK"}},
      {"status empty", true, "SHOW GLOBAL STATUS LIKE 'Applied_index'", FakeResult::Rows({"n", "v"}, {}),
       "master get lsn failed: empty result", {"S:ROLLBACK", "M:ROLLBACK"}},
      {"status not a number", true, "SHOW GLOBAL STATUS LIKE 'Applied_index'", AppliedIndex("x"),
       "master get lsn failed: ", {"S:ROLLBACK", "M:ROLLBACK"}},
      {"replica wait", false, "SET read_lsn = 77", FakeResult::ServerError(1205, "timeout"),
       "slave wait lsn failed: Error 1205 (HY000): timeout", {"S:ROLLBACK", "M:ROLLBACK"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = mysql::FakeServer::New();
    auto s = mysql::FakeServer::New();
    std::vector<std::string> rollbacks;
    m->SetHandler([&](const mysql::FakeStatement& st) -> std::optional<FakeResult> {
      if (st.text == "ROLLBACK") rollbacks.push_back("M:ROLLBACK");
      return std::nullopt;
    });
    s->SetHandler([&](const mysql::FakeStatement& st) -> std::optional<FakeResult> {
      if (st.text == "ROLLBACK") rollbacks.push_back("S:ROLLBACK");
      return std::nullopt;
    });
    m->On("SHOW GLOBAL STATUS LIKE 'Applied_index'", AppliedIndex("77"));
    (c.onPrimary ? m : s)->On(c.statement, c.answer);
    Config cf = *conf;
    cf.enable_cts = true;
    testsupport::CountingTSO t(1000, 100);
    auto mp = m->NewPool();
    auto sp = s->NewPool();
    errors::Error err = CheckReplica(ctx, t, *mp, *sp, cf, traceId);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Message().starts_with(c.want)) << err.Message();
    EXPECT_EQ(errors::As<SnapshotTooOldError>(err), nullptr);
    // A side that cannot be read right now, as in a check without snapshots: counted, never an
    // end of the run.
    EXPECT_TRUE(IsReadFailure(err)) << err.Message();
    EXPECT_EQ(rollbacks, c.rollbacks);
    for (const auto& txt : m->Texts()) EXPECT_EQ(txt.find("SELECT"), std::string::npos) << txt;
    EXPECT_EQ(mp->GetStats().open, mp->GetStats().idle);
    EXPECT_EQ(sp->GetStats().open, sp->GetStats().idle);
  }
}

TEST_F(ReplicaRead, RefusedSnapshotBecomesSnapshotTooOldWithTheTimestamp) {
  conf->enable_cts = true;
  for (bool onPrimary : {true, false}) {
    SCOPED_TRACE(onPrimary ? "primary" : "replica");
    primary->ClearStatements();
    auto server = onPrimary ? primary : replicaServer;
    server->Expect("START TRANSACTION READ ONLY");
    server->Expect("SET innodb_snapshot_seq = " + std::to_string(onPrimary ? 1000 : 1100),
                   FakeResult::ServerError(5013, "snapshot too old"));
    if (!onPrimary) {
      primary->Expect("START TRANSACTION READ ONLY");
      primary->Expect("SET innodb_snapshot_seq = 1100");
    }
    errors::Error err = Check();
    const SnapshotTooOldError* old = errors::As<SnapshotTooOldError>(err);
    ASSERT_NE(old, nullptr) << err.Message();
    EXPECT_EQ(old->Ts, onPrimary ? 1000 : 1100);
    EXPECT_EQ(err.Message(), onPrimary ? "snapshot too old: 1000" : "snapshot too old: 1100");
    EXPECT_EQ(primary->Texts().back(), "ROLLBACK");
  }
}

TEST_F(ReplicaRead, ConnectionAndReadFailuresAreReadFailures) {
  using Case = plugintest::ReadFailureCase<ReplicaReadWorld>;
  const std::vector<Case> cases = {
      {"primary unreachable",
       [](auto& f) { f.primary->FailDials(mysql::NewClientError(2003, "Can't connect")); }, "create conn failed: "},
      {"replica unreachable",
       [](auto& f) { f.replicaServer->FailDials(mysql::NewClientError(2003, "Can't connect")); },
       "create conn failed: "},
      {"replica refuses the transaction",
       [](auto& f) { f.replicaServer->On("START TRANSACTION READ ONLY", FakeResult::ServerError(1045, "no")); },
       "create trx failed: "},
      {"primary read",
       [](auto& f) { f.primary->OnPrefix("/*", FakeResult::ServerError(1146, "no table")); }, "read leader failed: "},
      {"replica read",
       [](auto& f) { f.replicaServer->OnPrefix("/*", FakeResult::ServerError(1146, "no table")); },
       "read follower failed: "},
  };
  for (bool cts : {false, true}) {
    for (const Case& c : cases) {
      if (cts && c.name == "replica refuses the transaction") continue;  // returned with cts, below
      SCOPED_TRACE(c.name + (cts ? " (cts)" : ""));
      ReplicaReadWorld f;
      f.conf->enable_cts = cts;
      f.primary->On("SHOW GLOBAL STATUS LIKE 'Applied_index'", AppliedIndex("1"));
      c.breakIt(f);
      auto plugin = f.Make("replica_read");
      // The round passes; the runner counts the failed read, logs it and backs off.
      f.ExpectReadFailure(plugin->Round(f.ctx, f.traceId), c.logged);
    }
  }
}

TEST_F(ReplicaRead, IgnoreReadErrorDropsAReadThatFailedButNeverAnInconsistency) {
  primary->On(Read(), AccountRows({{0, 10, 1}, {1, 10, 1}}));
  replicaServer->On(Read(), AccountRows({{0, 10, 1}}));
  auto plugin = Make("replica_read");
  EXPECT_EQ(plugin->Name(), "replica_read");

  const std::string want = "[replica]Inconsistency Detected: result size not match (master: 2, slave: 1, ts: 0)";
  EXPECT_EQ(plugin->Round(ctx, traceId).Message(), want);
  conf->ignore_read_error = true;
  EXPECT_EQ(plugin->Round(ctx, traceId).Message(), want);
  EXPECT_TRUE(log.Entries().empty());

  // A replica that cannot be read right now: logged and dropped.
  replicaServer->On(Read(), FakeResult::ServerError(1146, "Table 'test.accounts' doesn't exist"));
  const auto before = log.Entries().size();
  EXPECT_FALSE(plugin->Round(ctx, traceId));
  const auto entries = log.Entries();
  ASSERT_EQ(entries.size(), before + 1);
  EXPECT_EQ(entries.back().message, "Check replica consistent failed.");
  EXPECT_EQ(entries.back().level, "ERROR");
}

// The comparison rules, their order and their words.
struct CompareCase {
  std::string name;
  ReplicaCheck kind;
  bool cts;
  bool strong;
  Accounts primary, replica;
  std::string want;  // empty: passes
};

TEST(CompareReplicaAccounts, RulesInOrder) {
  const std::string id = "trace";
  const std::vector<CompareCase> cases = {
      {"equal", ReplicaCheck::kRead, true, true, {{0, 10, 1}, {1, 10, 1}}, {{0, 10, 1}, {1, 10, 1}}, ""},
      {"size before ids", ReplicaCheck::kRead, true, true, {{0, 10, 1}, {1, 10, 1}}, {{5, 20, 1}},
       "[replica]Inconsistency Detected: result size not match (master: 2, slave: 1, ts: 7)"},
      {"id before balance", ReplicaCheck::kRead, true, true, {{0, 10, 1}, {1, 10, 1}}, {{0, 10, 1}, {2, 3, 0}},
       "[replica]Inconsistency Detected: account id not matched (master id = 1, slave id = 2, ts: 7)"},
      {"balance before version; position printed", ReplicaCheck::kRead, false, true, {{0, 10, 1}, {1, 10, 1}},
       {{0, 10, 1}, {1, 9, 1}},
       "[replica]Inconsistency Detected: balance not match (id = 1, master balance = 10, slave balance = 9, ts: 7)"},
      {"cts compares balances whatever the versions, before them", ReplicaCheck::kRead, true, true, {{0, 12, 2}, {1, 8, 2}},
       {{0, 10, 1}, {1, 10, 1}},
       "[replica]Inconsistency Detected: balance not match (id = 0, master balance = 12, slave balance = 10, ts: 7)"},
      {"no cts: differing versions skip balances", ReplicaCheck::kRead, false, false, {{0, 12, 2}, {1, 8, 2}},
       {{0, 10, 1}, {1, 10, 1}}, ""},
      {"strong: lower replica version", ReplicaCheck::kRead, false, true, {{0, 12, 2}, {1, 8, 2}},
       {{0, 10, 1}, {1, 10, 1}},
       "[replica]Inconsistency Detected: slave version is earlier than master (id = 0, master version = 2, slave "
       "version = 1, ts: 7)"},
      {"strong: higher replica version passes", ReplicaCheck::kRead, false, true, {{0, 10, 1}, {1, 10, 1}},
       {{0, 12, 2}, {1, 8, 2}}, ""},
      {"totals", ReplicaCheck::kRead, false, false, {{0, 10, 1}, {1, 11, 1}}, {{0, 10, 1}, {1, 11, 1}},
       "[trace, replica]Inconsistency Detected: total balances not match (expect total balance = 20, master total "
       "balance = 21, slave total balance = 21)"},
      {"two empty lists fail on totals", ReplicaCheck::kRead, true, true, {}, {},
       "[trace, replica]Inconsistency Detected: total balances not match (expect total balance = 20, master total "
       "balance = 0, slave total balance = 0)"},
      {"hint: size", ReplicaCheck::kSessionHint, true, true, {{0, 10, 1}}, {},
       "[session hint]Inconsistency Detected: result size not match (master: 1, slave: 0)"},
      {"hint: id", ReplicaCheck::kSessionHint, true, true, {{0, 10, 1}, {1, 10, 1}}, {{0, 10, 1}, {0, 10, 1}},
       "[session hint]Inconsistency Detected: account id not matched (master id = 1, slave id = 0)"},
      {"hint: no common snapshot, so differing versions skip balances even with cts", ReplicaCheck::kSessionHint,
       true, false, {{0, 12, 2}, {1, 8, 2}}, {{0, 10, 1}, {1, 10, 1}}, ""},
      {"hint: equal versions compare balances", ReplicaCheck::kSessionHint, true, false, {{0, 12, 1}, {1, 8, 1}},
       {{0, 10, 1}, {1, 10, 1}},
       "[session hint]Inconsistency Detected: balance not match (id = 0, master balance = 12, slave balance = 10)"},
      {"hint: version", ReplicaCheck::kSessionHint, true, true, {{0, 10, 1}, {1, 10, 4}}, {{0, 10, 1}, {1, 10, 3}},
       "[session hint]Inconsistency Detected: slave version is earlier than master (id = 1, master version = 4, "
       "slave version = 3)"},
      {"hint: totals", ReplicaCheck::kSessionHint, true, true, {{0, 10, 1}}, {{0, 10, 1}},
       "[trace][session hint]Inconsistency Detected: total balances not match (expect total balance = 20, master "
       "total balance = 10, slave total balance = 10)"},
  };
  for (const CompareCase& c : cases) {
    SCOPED_TRACE(c.name);
    Config conf;
    conf.row_count = 2;
    conf.initial_balance = 10;
    conf.enable_cts = c.cts;
    conf.replica_strong_consistency = c.strong;
    EXPECT_EQ(CompareReplicaAccounts(c.primary, c.replica, conf, c.kind, 7, id).Message(), c.want);
  }

  Config zero;  // nothing expected: two empty lists agree
  EXPECT_FALSE(CompareReplicaAccounts({}, {}, zero, ReplicaCheck::kRead, 0, id));
}

}  // namespace
}  // namespace transfer

namespace transfer {
namespace {

// The report names the first pair that differs; the evidence for the diagnosis carries every one, and
// where the replica had caught up.
TEST(CompareReplicaAccounts, TheEvidenceHoldsEveryDifferingPair) {
  Config conf;
  conf.row_count = 4;
  conf.initial_balance = 10;
  const Accounts primary = {{0, 9, 1}, {1, 11, 1}, {2, 10, 0}, {3, 10, 2}};
  const Accounts replica = {{0, 10, 0}, {1, 10, 0}, {2, 10, 0}, {3, 10, 2}};
  const errors::Error err =
      CompareReplicaAccounts(primary, replica, conf, ReplicaCheck::kRead, 0, "t", true, "GTID 0-1-42");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "[replica]Inconsistency Detected: slave version is earlier than master (id = 0, master version = 1, slave "
            "version = 0, ts: 0)");
  const CopyEvidence* e = errors::As<CopyEvidence>(err);
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(e->caughtUp);
  EXPECT_EQ(e->position, "GTID 0-1-42");
  // The whole read: both totals, and two versions the replica lacks.
  EXPECT_EQ(e->primaryTotal, 40);
  EXPECT_EQ(e->copyTotal, 40);
  EXPECT_EQ(e->versionsBehind, 2);
  ASSERT_EQ(e->differing.size(), 2u);
  EXPECT_EQ(e->differing[0].primary.ID, 0);
  EXPECT_EQ(e->differing[1].copy.ID, 1);
}

}  // namespace
}  // namespace transfer
