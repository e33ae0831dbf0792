// The driver against a real 3-node Galera cluster (scripts/galera.sh), each case on a cluster of
// its own: a clean run with writers on every node through kills, pauses and partitions, and a
// write one node takes alone, which a check reading that node must catch.
#include <gtest/gtest.h>

#include <signal.h>

#include <future>
#include <iostream>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include "tests/e2e/support/config_text.h"
#include "tests/e2e/support/output.h"
#include "tests/e2e/support/process.h"
#include "tests/e2e/support/script_server.h"
#include "tests/e2e/support/transfer_run.h"

using namespace std::chrono_literals;

namespace {

using e2e::Tail;

const std::string kGalera = TRANSFER_GALERA_SH;
const std::string kFaults = TRANSFER_FAULTS_SH;

constexpr int64_t kAccounts = 10000;

class Cluster : public e2e::ScriptServer {
 public:
  Cluster() : ScriptServer(kGalera, "transfer-e2e-galera", {"3"}, 400s, 200s) {}

  // Runs `sql` as root on node k, each node's view after every replicated write it has seen.
  e2e::Outcome Sql(int k, const std::string& sql) const {
    const std::string socket = e2e::FirstLine(Script("socket", {std::to_string(k)}).out);
    return e2e::Run({"/usr/bin/env", "mariadb", "--no-defaults", "--protocol=socket", "--socket=" + socket, "-uroot", "--batch",
                     "--skip-column-names", "-e", "SET SESSION wsrep_sync_wait = 1; " + sql});
  }
};

e2e::Outcome Transfer(const std::string& command, const std::string& dsn, const std::string& config,
                      std::chrono::milliseconds timeout) {
  return e2e::RunTransfer(command, config, {dsn}, timeout, SIGTERM);
}

TEST(Galera, ACleanRunWithWritersOnEveryNodeSurvivesKillsPausesAndPartitions) {
  Cluster cluster;
  ASSERT_TRUE(cluster.Started()) << cluster.Log();
  const std::string config = e2e::WriteTempFile("galera.toml", e2e::ReadFile(TRANSFER_GALERA_TOML));
  ASSERT_EQ(Transfer("prepare", cluster.DSN(), config, 120s).status, 0);

  // One fault of each kind and a second kill, on every node, about one every 50 s; a fault waits
  // for the node before it to be back, so a slow machine stretches the plan instead of stacking.
  const std::string plan = e2e::WriteTempFile("plan", "0 kill 2 10\n50 pause 3 10\n100 isolate 1 10\n150 kill 3 10\n");
  auto running = std::async(std::launch::async, [&] { return Transfer("run", cluster.DSN(), config, 215s); });
  std::this_thread::sleep_for(10s);
  const e2e::Outcome faults = e2e::Run({kFaults, cluster.Dir(), "--plan", plan}, e2e::Within(400s));
  e2e::Outcome run = running.get();
  std::cout << faults.out << e2e::Grep(run.err, "Failures ") << std::flush;

  EXPECT_EQ(faults.status, 0) << faults.out << faults.err;
  EXPECT_EQ(e2e::Count(faults.out, " back node="), 4) << faults.out;
  EXPECT_TRUE(run.timedOut) << "the run ended by itself:\n" << Tail(run.err);
  EXPECT_EQ(run.err.find("Test failed."), std::string::npos) << Tail(run.err);
  EXPECT_EQ(run.err.find("Test stopped"), std::string::npos) << Tail(run.err);
  EXPECT_GE(e2e::NonZeroRates(run.err)["transfer_simple"], 15) << Tail(run.err);

  // Every node holds the whole bank, row for row the same.
  const std::string digest =
      "SELECT COUNT(*), SUM(balance), SUM(version), BIT_XOR(CRC32(CONCAT_WS(':', id, balance, version))) "
      "FROM test.accounts";
  const e2e::Outcome first = cluster.Sql(1, digest);
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out.substr(0, first.out.find('\t', first.out.find('\t') + 1)),
            std::to_string(kAccounts) + "\t" + std::to_string(kAccounts * 1000));
  for (int k = 2; k <= 3; k++) {
    const e2e::Outcome other = cluster.Sql(k, digest);
    EXPECT_EQ(other.out, first.out) << "node " << k;
  }
}

TEST(Galera, AWriteOneNodeTakesAloneIsCaughtByACheckOnThatNode) {
  Cluster cluster;
  ASSERT_TRUE(cluster.Started()) << cluster.Log();
  const std::string config =
      e2e::WriteTempFile("local.toml", e2e::MySqlBank(kAccounts) + e2e::Sections({{"check_balance", 3}}));
  ASSERT_EQ(Transfer("prepare", cluster.DSN(), config, 120s).status, 0);
  auto running = std::async(std::launch::async, [&] { return Transfer("run", cluster.DSN(), config, 90s); });
  std::this_thread::sleep_for(5s);
  // Replication off for this one session: node 2 alone gains a unit the others never see.
  const e2e::Outcome local =
      cluster.Sql(2, "SET SESSION wsrep_on = OFF; UPDATE test.accounts SET balance = balance + 1 WHERE id = 5");
  ASSERT_EQ(local.status, 0) << local.err;
  e2e::Outcome run = running.get();
  EXPECT_FALSE(run.timedOut) << Tail(run.err);
  EXPECT_EQ(run.status, 1);
  const size_t failed = run.err.find(" Test failed. ");
  ASSERT_NE(failed, std::string::npos) << Tail(run.err);
  EXPECT_NE(run.err.find("Inconsistency Detected!", failed), std::string::npos) << Tail(run.err);
  EXPECT_NE(run.err.find("actual: " + std::to_string(kAccounts * 1000 + 1), failed), std::string::npos)
      << Tail(run.err);
}

// A node desynced from the others (FLUSH TABLES WITH READ LOCK, as a donor is) serves an older,
// whole state while the others move on. A run on every node must not hold it to the versions
// another node showed: start-up waits until it has caught up, and the run then passes. Three times.
TEST(Galera, ADesyncedNodeIsWaitedForAtTheStartAndNeverBlamed) {
  Cluster cluster;
  ASSERT_TRUE(cluster.Started()) << cluster.Log();
  const std::string writes =
      e2e::WriteTempFile("writes.toml", e2e::MySqlBank(kAccounts) + "duration = \"8s\"\n" +
                                            e2e::Sections({{"transfer_simple", 4}, {"check_balance", 1}}));
  const std::string every =
      e2e::WriteTempFile("every.toml", e2e::MySqlBank(kAccounts) + "keep_going = true\nduration = \"15s\"\n" +
                                           e2e::Sections({{"transfer_simple", 3}, {"check_balance", 3}}));
  ASSERT_EQ(Transfer("prepare", cluster.DSN(), every, 120s).status, 0);
  const std::string node1 = e2e::FirstLine(cluster.Script("dsn", {"1"}).out);
  for (int i = 1; i <= 3; i++) {
    SCOPED_TRACE(i);
    // Node 3 holds the lock for 25 s: through the writes on node 1 and into the start of the run
    // on every node.
    auto locked = std::async(std::launch::async,
                             [&] { return cluster.Sql(3, "FLUSH TABLES WITH READ LOCK; SELECT SLEEP(25)"); });
    std::this_thread::sleep_for(2s);
    const auto lockedAt = std::chrono::steady_clock::now();
    const e2e::Outcome moved = Transfer("run", node1, writes, 60s);
    ASSERT_EQ(moved.status, 0) << Tail(moved.err);
    const e2e::Outcome run = Transfer("run", cluster.DSN(), every, 120s);
    const e2e::Outcome lock = locked.get();
    EXPECT_EQ(lock.status, 0) << lock.err;
    EXPECT_EQ(run.status, 0) << Tail(run.err);
    EXPECT_EQ(run.err.find("Test failed."), std::string::npos) << Tail(run.err);
    EXPECT_NE(run.err.find("Test passed"), std::string::npos) << Tail(run.err);
    // The run's start waited for node 3 until the lock was gone.
    EXPECT_GE(std::chrono::steady_clock::now() - lockedAt, 23s + 15s);
    std::cout << "round " << i << ": " << e2e::Grep(run.err, "Waiting for a node") << std::flush;
  }
}

// innodb_snapshot_isolation OFF on every node (10.11's default, set through the root socket so that
// the case does not rest on it): two transfers that read one version without locking both commit,
// on one node or across two, and the run ends "[lost update]" naming both.
TEST(Galera, TransfersThatReadWithoutLockingLoseAnUpdateWithoutFirstCommitterWins) {
  Cluster cluster;
  ASSERT_TRUE(cluster.Started()) << cluster.Log();
  for (int k = 1; k <= 3; k++) {
    const e2e::Outcome set = cluster.Sql(k, "SET GLOBAL innodb_snapshot_isolation = OFF");
    ASSERT_EQ(set.status, 0) << set.err;
  }
  const std::string config = e2e::WriteTempFile(
      "optimistic.toml", e2e::MySqlBank(20) + "duration = \"60s\"\n" + e2e::Sections({{"transfer_optimistic", 6}}));
  ASSERT_EQ(Transfer("prepare", cluster.DSN(), config, 120s).status, 0);
  const auto started = std::chrono::steady_clock::now();
  const e2e::Outcome run = Transfer("run", cluster.DSN(), config, 120s);
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::cout << "lost update after " << took << " s: " << e2e::LastLine(run.err) << std::endl;
  EXPECT_EQ(run.status, 1) << Tail(run.err);
  EXPECT_NE(run.err.find("Test failed. [lost update]Inconsistency Detected: transfers "), std::string::npos)
      << Tail(run.err);
  EXPECT_NE(run.err.find("the second overwrote the first (the first acknowledged by node 127.0.0.1:"),
            std::string::npos)
      << Tail(run.err);
}

// causal_reads = true promises reads that see what any node acknowledged; with wsrep_sync_wait = 0 a
// node serves a check before it has applied a commit another node acknowledged. The driver warns at
// the start, and the run ends "[stale read]" naming the node read and the node that acknowledged,
// which still holds the commit.
TEST(Galera, ACausalClusterWithoutSyncWaitServesAStaleRead) {
  Cluster cluster;
  ASSERT_TRUE(cluster.Started()) << cluster.Log();
  for (int k = 1; k <= 3; k++) {
    const e2e::Outcome set = cluster.Sql(k, "SET GLOBAL wsrep_sync_wait = 0");
    ASSERT_EQ(set.status, 0) << set.err;
  }
  const std::string config = e2e::WriteTempFile(
      "causal.toml", e2e::MySqlBank(200) + "causal_reads = true\nkeep_going = true\nduration = \"90s\"\n" +
                         e2e::Sections({{"transfer_simple", 6}, {"check_balance", 3}}));
  ASSERT_EQ(Transfer("prepare", cluster.DSN(), config, 120s).status, 0);
  const e2e::Outcome run = Transfer("run", cluster.DSN(), config, 150s);
  std::cout << e2e::LastLine(run.err) << std::endl;
  EXPECT_EQ(run.status, 1) << Tail(run.err);
  EXPECT_EQ(e2e::Count(run.err, "Causal reads are declared (causal_reads = true), but reads on this node do not "
                                "wait"),
            3)
      << "one warning a node";
  const std::regex verdict(R"(Test failed\. [^\n]*\[stale read\]Inconsistency Detected: node (127\.0\.0\.1:\d+) )"
                           R"(served account \d+ at version \d+ \d+\.\d+s after node (127\.0\.0\.1:\d+) )"
                           R"(acknowledged version \d+)");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(run.err, m, verdict)) << Tail(run.err);
  EXPECT_NE(m[1], m[2]);
  EXPECT_NE(run.err.find("has wsrep_sync_wait = 0 since the run's first session on it"), std::string::npos)
      << Tail(run.err);
  EXPECT_NE(run.err.find("the tables hold every acknowledged transfer"), std::string::npos) << Tail(run.err);
}

}  // namespace
