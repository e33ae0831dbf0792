// The row-version check and the downstream check against scripted servers.
#include "pkg/transfer/replica/version_cdc.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "pkg/mysql/errors.h"
#include "pkg/transfer/failure/failure.h"
#include "tests/support/plugin_world.h"
#include "tests/support/snapshot_position.h"

namespace transfer {
namespace {

using mysql::FakeResult;
using testsupport::AccountRows;
using testsupport::SnapshotPosition;

constexpr const char* kPoint = "SELECT id, balance, version FROM accounts WHERE id = 0";
constexpr const char* kRoutedPoint = "/*+ZOAK:SLAVE()*/SELECT id, balance, version FROM accounts WHERE id = 0";

struct VersionWorld : plugintest::World {
  VersionWorld() { conf->row_count = 1; }  // the drawn id is always 0
};

struct Version : ::testing::Test, VersionWorld {};

// On a plain MySQL replica the version is read once the replica has applied the primary's snapshot
// of the account: a round that sends nothing, or judges a replica that has not got there, proves
// nothing.
TEST_F(Version, OnPlainMysqlTheReplicaIsReadOnceItHasAppliedThePrimarysSnapshot) {
  struct Case {
    std::string name;
    FakeResult waited;
    std::optional<std::array<int64_t, 3>> replicaRow;  // none: not read
    std::string want;
    uint64_t checked;
  };
  const std::vector<Case> cases = {
      {"caught up, same version", FakeResult::Rows({"w"}, {{"0"}}), std::array<int64_t, 3>{0, 10, 5}, "", 1},
      {"caught up, newer", FakeResult::Rows({"w"}, {{"0"}}), std::array<int64_t, 3>{0, 9, 6}, "", 1},
      {"caught up, older: a transaction the replica lost", FakeResult::Rows({"w"}, {{"0"}}),
       std::array<int64_t, 3>{0, 10, 4},
       "inconsistency: slave version is earlier than master (id = 0, master version = 5, slave version = 4)", 0},
      {"behind: nothing judged", FakeResult::Rows({"w"}, {{"-1"}}), std::nullopt, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VersionWorld f;
    f.conf->for_mysql = true;
    f.primary->On("START TRANSACTION WITH CONSISTENT SNAPSHOT", FakeResult::Ok());
    f.primary->On("SHOW SESSION STATUS LIKE 'binlog_snapshot_%'", SnapshotPosition("binlog.000002", "4711"));
    f.primary->On(kPoint, AccountRows({{0, 10, 5}}));
    f.primary->On("SELECT BINLOG_GTID_POS('binlog.000002', 4711)", FakeResult::Rows({"p"}, {{"0-1-42"}}));
    f.replicaServer->On("SELECT MASTER_GTID_WAIT('0-1-42', 5)", c.waited);
    if (c.replicaRow) f.replicaServer->On(kPoint, AccountRows({*c.replicaRow}));
    auto plugin = f.Make("check_version");
    Metrics counted;
    const context::Context ctx = WithStats(f.ctx, counted.Register("check_version").AddShard());
    const errors::Error err = plugin->Round(ctx, f.traceId);
    EXPECT_EQ(err.Message(), c.want);
    const std::vector<std::string> replicaSent = f.replicaServer->Texts();
    EXPECT_EQ(std::count(replicaSent.begin(), replicaSent.end(), kPoint), c.replicaRow ? 1 : 0);
    EXPECT_EQ(counted.Totals().at("check_version").checked, c.checked);
  }
}

// A primary that keeps no binary log gives no position to wait for: a failed read, never a pass.
TEST_F(Version, OnPlainMysqlAPrimaryWithoutPositionsJudgesNothing) {
  conf->for_mysql = true;
  primary->On("START TRANSACTION WITH CONSISTENT SNAPSHOT", FakeResult::Ok());
  primary->On("SHOW SESSION STATUS LIKE 'binlog_snapshot_%'", SnapshotPosition("", "0"));
  auto plugin = Make("check_version");
  const errors::Error err = plugin->Round(ctx, traceId);
  EXPECT_TRUE(IsReadFailure(err)) << err.Message();
  EXPECT_EQ(replicaServer->Texts().size(), 0u);
}

TEST_F(Version, ReplicaMustNotHoldAnOlderVersion) {
  struct Case {
    std::string name;
    std::array<int64_t, 3> replicaRow;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"equal", {0, 10, 5}, ""},
      {"newer on the replica", {0, 3, 6}, ""},
      {"older on the replica",
       {0, 10, 4},
       "inconsistency: slave version is earlier than master (id = 0, master version = 5, slave version = 4)"},
      {"another row", {7, 10, 5}, "id not match: 0 vs 7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    primary->Expect(kPoint, AccountRows({{0, 10, 5}}));
    replicaServer->Expect(kRoutedPoint, AccountRows({c.replicaRow}));
    auto plugin = Make("check_version");
    EXPECT_EQ(plugin->Round(ctx, traceId).Message(), c.want);
    EXPECT_EQ(primary->Pending() + replicaServer->Pending(), 0u);
    ExpectNothingInUse();
  }
  EXPECT_TRUE(log.Entries().empty());
}

TEST_F(Version, ConnectionAndReadFailuresAreReadFailures) {
  using Case = plugintest::ReadFailureCase<VersionWorld>;
  const std::vector<Case> cases = {
      {"primary unreachable", [](auto& f) { f.primary->FailDials(mysql::NewClientError(2003, "down")); },
       "create conn failed: "},
      {"replica unreachable", [](auto& f) { f.replicaServer->FailDials(mysql::NewClientError(2003, "down")); },
       "create conn failed: "},
      {"primary read", [](auto& f) { f.primary->On(kPoint, mysql::FakeResult::ServerError(1205, "wait")); },
       "GetAccount master failed: "},
      {"replica read", [](auto& f) { f.replicaServer->On(kRoutedPoint, mysql::FakeResult::ServerError(1205, "wait")); },
       "GetAccount slave failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VersionWorld f;
    f.primary->On(kPoint, AccountRows({{0, 10, 5}}));
    f.replicaServer->On(kRoutedPoint, AccountRows({{0, 10, 5}}));
    c.breakIt(f);
    auto plugin = f.Make("check_version");
    // The round passes; the runner counts the failed read, logs it and backs off.
    f.ExpectReadFailure(plugin->Round(f.ctx, f.traceId), c.logged);
  }
}

struct Cdc : plugintest::PluginFixture {};
using CdcWorld = plugintest::World;

TEST_F(Cdc, ReadsTheDownstreamInOneReadOnlyTransactionAndJudgesCountAndTotal) {
  struct Case {
    std::string name;
    FakeResult rows;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"whole", AccountRows({{1, 4, 3}, {0, 16, 3}}), ""},
      {"an account missing, sum right", AccountRows({{0, 20, 3}}),
       "[check cdc]Inconsistency Detected: result size not match (expected: 2, actual: 1)"},
      {"sum wrong", AccountRows({{0, 10, 3}, {1, 9, 3}}),
       "[check cdc]Inconsistency Detected: total balances not match (expect total balance = 20, slave total balance "
       "= 19)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    replicaServer->ClearStatements();
    replicaServer->On("SELECT id, balance, version FROM accounts ORDER BY balance", c.rows);
    auto plugin = Make("check_cdc");
    EXPECT_EQ(plugin->Name(), "check_cdc");
    EXPECT_EQ(plugin->Round(ctx, traceId).Message(), c.want);
    EXPECT_EQ(replicaServer->Texts(), (std::vector<std::string>{
                                          "START TRANSACTION READ ONLY",
                                          "SELECT id, balance, version FROM accounts ORDER BY balance",
                                          "ROLLBACK",
                                      }));
    ExpectNothingInUse();
  }
  EXPECT_TRUE(log.Entries().empty());
}

// Rows missing on the copy are judged only once it has applied what the primary holds: a copy that
// is still loading holds the table before its rows.
TEST(CdcCatchUp, RowsMissingAreJudgedOnceTheCopyHasCaughtUp) {
  struct Case {
    std::string name;
    std::string waited;                        // MASTER_GTID_WAIT's answer
    std::vector<FakeResult> reads;             // the copy's reads, in order
    std::string want;
    size_t copyReads;
  };
  const std::vector<Case> cases = {
      {"still loading: behind, not judged", "-1", {AccountRows({})}, "", 1},
      {"caught up and whole", "0", {AccountRows({}), AccountRows({{0, 10, 0}, {1, 10, 0}})}, "", 2},
      {"caught up and still short", "0", {AccountRows({{0, 20, 3}}), AccountRows({{0, 20, 3}})},
       "[check cdc]Inconsistency Detected: result size not match (expected: 2, actual: 1)", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    plugintest::World f;
    const std::string read = "SELECT id, balance, version FROM accounts ORDER BY balance";
    f.primary->On("SHOW SESSION STATUS LIKE 'binlog_snapshot_%'", SnapshotPosition("binlog.000002", "4711"));
    f.primary->On("SELECT BINLOG_GTID_POS('binlog.000002', 4711)", FakeResult::Rows({"p"}, {{"0-1-42"}}));
    f.replicaServer->On("SELECT MASTER_GTID_WAIT('0-1-42', 5)", FakeResult::Rows({"w"}, {{c.waited}}));
    size_t reads = 0;
    f.replicaServer->SetHandler([&](const mysql::FakeStatement& st) -> std::optional<FakeResult> {
      if (st.text != read) return std::nullopt;
      return c.reads[std::min(reads++, c.reads.size() - 1)];
    });
    auto plugin = f.Make("check_cdc");
    EXPECT_EQ(plugin->Round(f.ctx, f.traceId).Message(), c.want);
    EXPECT_EQ(reads, c.copyReads);
  }
}

TEST_F(Cdc, SplitTablesAreOneView) {
  conf->for_mysql = true;
  conf->partitions = 2;
  replicaServer->On("SELECT id, balance, version FROM accounts_000000 ORDER BY balance", AccountRows({{0, 10, 0}}));
  replicaServer->On("SELECT id, balance, version FROM accounts_000001 ORDER BY balance", AccountRows({{1, 10, 0}}));
  auto plugin = Make("check_cdc");
  EXPECT_FALSE(plugin->Round(ctx, traceId));
  EXPECT_EQ(replicaServer->Texts(), (std::vector<std::string>{
                                        "START TRANSACTION READ ONLY",
                                        "SELECT id, balance, version FROM accounts_000000 ORDER BY balance",
                                        "SELECT id, balance, version FROM accounts_000001 ORDER BY balance",
                                        "ROLLBACK",
                                    }));
}

TEST_F(Cdc, FailuresToReachOrReadTheDownstreamAreReadFailures) {
  using Case = plugintest::ReadFailureCase<CdcWorld>;
  const std::vector<Case> cases = {
      {"unreachable", [](auto& f) { f.replicaServer->FailDials(mysql::NewClientError(2003, "down")); },
       "create conn failed: "},
      {"transaction refused",
       [](auto& f) { f.replicaServer->On("START TRANSACTION READ ONLY", FakeResult::ServerError(1045, "no")); },
       "START TRANSACTION READ ONLY failed: "},
      {"read refused", [](auto& f) { f.replicaServer->OnPrefix("SELECT", FakeResult::ServerError(1146, "no table")); },
       "read downstream DB failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CdcWorld f;
    c.breakIt(f);
    auto plugin = f.Make("check_cdc");
    // The round passes; the runner counts the failed read, logs it and backs off.
    f.ExpectReadFailure(plugin->Round(f.ctx, f.traceId), c.logged);
  }
}

}  // namespace
}  // namespace transfer
