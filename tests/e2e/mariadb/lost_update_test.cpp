// The transfer that reads without locking (examples/lost_update.toml), on a MariaDB of each case's own: with
// innodb_snapshot_isolation = OFF the server lets two transfers that read one version both commit,
// and the run ends "[lost update]" naming both; with it ON the server refuses the second, which is
// counted as aborted, and the run passes. Four transfers on 20 accounts, so that they collide.
//
// No balance check runs beside them: MariaDB 10.11 tears a snapshot now and then under exactly this
// contention (docs/findings.md, "A finding on MariaDB 10.11"), and the lost-update rule at the commit and the
// count at the end are what these runs are about.
#include <gtest/gtest.h>

#include <iostream>
#include <regex>
#include <string>

#include "tests/e2e/support/config_text.h"
#include "tests/e2e/support/output.h"
#include "tests/e2e/support/process.h"
#include "tests/e2e/support/script_server.h"
#include "tests/e2e/support/transfer_run.h"

using namespace std::chrono_literals;

namespace {

using e2e::Tail;

const std::string kSh = TRANSFER_MARIADB_SH;

e2e::ScriptServer WithSnapshotIsolation(bool on) {
  return e2e::ScriptServer(kSh, "transfer-e2e-lost-update",
                           {"--server-option", std::string("--innodb-snapshot-isolation=") + (on ? "ON" : "OFF")});
}

// examples/lost_update.toml, with a duration.
std::string Config(const std::string& duration) {
  return e2e::WriteTempFile("optimistic.toml",
                            "duration = \"" + duration + "\"\n" + e2e::ReadFile(TRANSFER_LOST_UPDATE_TOML));
}

TEST(LostUpdateOnMariaDB, WithoutFirstCommitterWinsTwoCommitsOfOneVersionEndTheRun) {
  e2e::ScriptServer server = WithSnapshotIsolation(false);
  ASSERT_TRUE(server.Started()) << server.Log();
  const std::string config = Config("60s");
  const std::regex verdict(
      R"(Test failed\. \[lost update\]Inconsistency Detected: transfers (\S+/\d+) and (\S+/\d+) both read account \d+ )"
      R"(at version \d+ and both committed version \d+; the second overwrote the first)");
  for (int i = 1; i <= 3; i++) {
    SCOPED_TRACE(i);
    ASSERT_EQ(e2e::RunTransfer("prepare", config, {server.DSN()}).status, 0);
    const auto started = std::chrono::steady_clock::now();
    const e2e::Outcome run = e2e::RunTransfer("run", config, {server.DSN()}, 90s);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(run.err, m, verdict)) << Tail(run.err);
    EXPECT_NE(m[1], m[2]);
    EXPECT_EQ(run.status, 1);
    EXPECT_LT(took, 60);
    EXPECT_NE(run.err.find("first-committer-wins is not enforced at this isolation level (MariaDB: "
                           "innodb_snapshot_isolation = OFF)"),
              std::string::npos)
        << Tail(run.err);
    // The count at the end tells the overwritten versions from lost commits, however many it found.
    EXPECT_TRUE(std::regex_search(run.err, std::regex(R"(\d+ lost updates? found overwrote)"))) << Tail(run.err);
    std::cout << "run " << i << ": " << took << " s: " << m[0] << std::endl;
  }
}

TEST(LostUpdateOnMariaDB, WithFirstCommitterWinsTheSecondIsRefusedAndTheRunPasses) {
  e2e::ScriptServer server = WithSnapshotIsolation(true);
  ASSERT_TRUE(server.Started()) << server.Log();
  // 20 s a run rather than a minute, for CI's time.
  const std::string config = Config("20s");
  const std::regex aborted(R"(Summary transfer_optimistic: rounds (\d+), [^\n]*aborted (\d+))");
  for (int i = 1; i <= 3; i++) {
    SCOPED_TRACE(i);
    ASSERT_EQ(e2e::RunTransfer("prepare", config, {server.DSN()}).status, 0);
    const e2e::Outcome run = e2e::RunTransfer("run", config, {server.DSN()}, 60s);
    EXPECT_EQ(run.status, 0) << Tail(run.err);
    EXPECT_NE(run.err.find("Test passed"), std::string::npos) << Tail(run.err);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(run.err, m, aborted)) << Tail(run.err);
    EXPECT_GT(std::stoll(m[2]), 0) << "the refusals are counted as aborted";
    // Every acknowledged transfer is in the tables: no update was lost.
    std::smatch held;
    ASSERT_TRUE(std::regex_search(run.err, held, std::regex(R"re("held": (\d+), "acknowledged": (\d+))re")))
        << Tail(run.err);
    EXPECT_GE(std::stoll(held[1]), std::stoll(held[2]));
    std::cout << "run " << i << ": rounds " << m[1] << ", aborted " << m[2] << std::endl;
  }
}

}  // namespace
