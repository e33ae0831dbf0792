// The driver against a real 3-node Galera cluster (scripts/galera.sh), each case on a cluster of
// its own: a clean run with writers on every node through kills, pauses and partitions, a write
// one node takes alone, which a check reading that node must catch, and every node crashed at once
// under load and the cluster recovered (label galera_crash).
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <future>
#include <iostream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/support/bed_run.h"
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
  // `serverOptions`: galera.sh's options of start, for every node.
  explicit Cluster(const std::vector<std::string>& serverOptions = {})
      : ScriptServer(kGalera, "transfer-e2e-galera", StartArgs(serverOptions), 400s, 200s) {}

  // Runs `sql` as root on node k, each node's view after every replicated write it has seen.
  e2e::Outcome Sql(int k, const std::string& sql) const {
    const std::string socket = e2e::FirstLine(Script("socket", {std::to_string(k)}).out);
    return e2e::Run({"/usr/bin/env", "mariadb", "--no-defaults", "--protocol=socket", "--socket=" + socket, "-uroot", "--batch",
                     "--skip-column-names", "-e", "SET SESSION wsrep_sync_wait = 1; " + sql});
  }
  // A setting made at run time on every node (gone after a node's restart).
  void SetEverywhere(const std::string& setting) const {
    for (int k = 1; k <= 3; k++) {
      const e2e::Outcome set = Sql(k, "SET GLOBAL " + setting);
      ASSERT_EQ(set.status, 0) << set.err;
    }
  }

 private:
  static std::vector<std::string> StartArgs(const std::vector<std::string>& serverOptions) {
    std::vector<std::string> args{"3"};
    args.insert(args.end(), serverOptions.begin(), serverOptions.end());
    return args;
  }
};

// Every node holds the whole bank, row for row the same.
void ExpectTheSameWholeBankOnEveryNode(const Cluster& cluster) {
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

// Transfers committed so far, as the bank holds them: each moves money between two accounts and
// bumps the version of both.
// The load of the whole-cluster crash cases: three writers and three checks with keep_going, for
// longer than any of them runs; written to `name`.
std::string CrashLoad(const std::string& name) {
  return e2e::WriteTempFile(name, e2e::MySqlBank(kAccounts) + "keep_going = true\nduration = \"300s\"\n" +
                                      e2e::Sections({{"transfer_simple", 3}, {"check_balance", 3}}));
}

std::optional<int64_t> TransfersHeld(const Cluster& cluster) {
  const e2e::Outcome sum = cluster.Sql(1, "SELECT SUM(version) FROM test.accounts");
  if (sum.status != 0 || sum.out.empty()) return std::nullopt;
  return std::stoll(sum.out) / 2;
}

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
  ExpectTheSameWholeBankOnEveryNode(cluster);
}

// How long the run goes on once every node takes writes again, however long the recovery took.
constexpr auto kAfterRecover = 20s;

// Every node killed with -9 at one instant under load, then recovered as an operator does (the most
// advanced node bootstrapped, the others joined to it). With commits flushed at each commit on
// every node, nothing acknowledged is lost: a keep_going run with writers on every node rides
// through, transfers commit again, and the run passes with the bank whole on every node.
TEST(Galera, ACrashOfEveryNodeUnderLoadIsRecoveredAndTheRunRidesThrough) {
  Cluster cluster({"--flush-log-at-trx-commit=1"});
  ASSERT_TRUE(cluster.Started()) << cluster.Log();
  const std::string config = CrashLoad("crash.toml");
  ASSERT_EQ(Transfer("prepare", cluster.DSN(), config, 120s).status, 0);

  std::atomic<bool> stop{false};
  auto running = std::async(std::launch::async, [&] {
    return e2e::RunTransfer("run", config, {cluster.DSN()}, 360s, SIGKILL, &stop);
  });
  std::this_thread::sleep_for(10s);
  const std::string plan = e2e::WriteTempFile("plan", "0 crash-all all 5\n");
  const e2e::Outcome faults = e2e::Run({kFaults, cluster.Dir(), "--plan", plan}, e2e::Within(400s));
  const std::optional<int64_t> heldWhenBack = TransfersHeld(cluster);
  if (running.wait_for(kAfterRecover) != std::future_status::ready) stop = true;
  auto ended = e2e::AwaitRun(running, 80s);
  ASSERT_TRUE(ended) << "the run did not end";
  const e2e::Outcome& run = ended->run;

  const std::optional<int64_t> acknowledged = e2e::bed::Acknowledged(run.err);
  const std::optional<int64_t> held = TransfersHeld(cluster);
  std::cout << faults.out << e2e::Grep(run.err, "Failures ") << "acknowledged "
            << (acknowledged ? std::to_string(*acknowledged) : "?") << ", held " << (held ? std::to_string(*held) : "?")
            << ", held when every node was back " << (heldWhenBack ? std::to_string(*heldWhenBack) : "?") << std::endl;
  std::smatch m;
  if (std::regex_search(faults.out, m, std::regex(R"(in-place crash-all node=all took=([0-9.]+)s spread=([0-9.]+)ms)"))) {
    std::cout << "crash-all took " << m[1] << " s, its kills " << m[2] << " ms apart" << std::endl;
  }
  if (std::regex_search(faults.out, m, std::regex(R"(back node=all took=([0-9.]+)s down=([0-9.]+)s)"))) {
    std::cout << "recover took " << m[1] << " s, the cluster was down " << m[2] << " s" << std::endl;
  }

  EXPECT_EQ(faults.status, 0) << faults.out << faults.err;
  EXPECT_TRUE(std::regex_search(faults.out, std::regex(R"(in-place crash-all node=all took=[0-9.]+s spread=[0-9.]+ms)")))
      << faults.out;
  EXPECT_TRUE(std::regex_search(faults.out, std::regex(R"(back node=all took=[0-9.]+s down=[0-9.]+s bootstrapped=[123])")))
      << faults.out << faults.err;
  EXPECT_EQ(run.status, 0) << Tail(run.err);
  EXPECT_EQ(run.err.find("Test failed."), std::string::npos) << Tail(run.err);
  EXPECT_EQ(run.err.find("Test stopped"), std::string::npos) << Tail(run.err);
  ASSERT_TRUE(acknowledged && held && heldWhenBack) << Tail(run.err);
  EXPECT_GT(*held, *heldWhenBack) << "no transfer committed after the recovery";
  EXPECT_GE(*held, *acknowledged) << "acknowledged transfers are missing after the recovery";
  ExpectTheSameWholeBankOnEveryNode(cluster);
}

// One whole-cluster crash under load, recovered as an operator does: the run's status, what was
// acknowledged and what the cluster holds afterwards.
using CrashFigures = e2e::bed::LossFigures;

CrashFigures CrashAllOnce(const Cluster& cluster, const std::string& config) {
  CrashFigures f;
  if (Transfer("prepare", cluster.DSN(), config, 120s).status != 0) {
    f.err = "prepare failed";
    return f;
  }
  std::atomic<bool> stop{false};
  auto running = std::async(std::launch::async,
                            [&] { return e2e::RunTransfer("run", config, {cluster.DSN()}, 360s, SIGKILL, &stop); });
  std::this_thread::sleep_for(10s);
  const std::string plan = e2e::WriteTempFile("plan", "0 crash-all all 5\n");
  const e2e::Outcome faults = e2e::Run({kFaults, cluster.Dir(), "--plan", plan}, e2e::Within(400s));
  if (running.wait_for(kAfterRecover) != std::future_status::ready) stop = true;
  if (!e2e::bed::TakeEnd(running, 80s, f)) return f;
  if (faults.status != 0) f.err += "\nthe faults failed:\n" + faults.out + faults.err;
  f.acknowledged = e2e::bed::Acknowledged(f.err);
  f.held = TransfersHeld(cluster);
  std::cout << "status " << f.status << ", acknowledged " << (f.acknowledged ? std::to_string(*f.acknowledged) : "?")
            << ", held " << (f.held ? std::to_string(*f.held) : "?") << std::endl;
  return f;
}

// Nodes that flush their log once a second (innodb_flush_log_at_trx_commit = 0, as often advised
// for Galera) lose the last second of acknowledged commits when every node crashes at once: each
// crash that lost any must end "Test failed." with the count of missing transfers, and one that
// lost nothing must pass. Up to five crashes, for three that lost. Label long.
TEST(Galera, WholeClusterCrashesWithDelayedFlushingLoseCommitsAndEachIsCaught) {
  Cluster cluster({"--flush-log-at-trx-commit=0"});
  ASSERT_TRUE(cluster.Started()) << cluster.Log();
  const std::string config = CrashLoad("lossy.toml");
  int lossy = 0;
  for (int i = 1; i <= 5 && lossy < 3; i++) {
    SCOPED_TRACE(i);
    const CrashFigures f = CrashAllOnce(cluster, config);
    ASSERT_TRUE(f.acknowledged && f.held) << Tail(f.err);
    if (e2e::bed::ExpectCrashJudged(f)) lossy++;
  }
  EXPECT_GE(lossy, 3) << "fewer than three of five whole-cluster crashes lost a commit";
}

// The same crashes with every commit flushed lose nothing: three crashes, three passes. Label long.
TEST(Galera, WholeClusterCrashesWithDurableFlushingLoseNothing) {
  Cluster cluster({"--flush-log-at-trx-commit=1"});
  ASSERT_TRUE(cluster.Started()) << cluster.Log();
  const std::string config = CrashLoad("durable.toml");
  for (int i = 1; i <= 3; i++) {
    SCOPED_TRACE(i);
    const CrashFigures f = CrashAllOnce(cluster, config);
    EXPECT_EQ(f.status, 0) << Tail(f.err);
    ASSERT_TRUE(f.acknowledged && f.held) << Tail(f.err);
    EXPECT_GE(*f.held, *f.acknowledged);
  }
  ExpectTheSameWholeBankOnEveryNode(cluster);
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
  ASSERT_NO_FATAL_FAILURE(cluster.SetEverywhere("innodb_snapshot_isolation = OFF"));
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

// Writers and checks on every node of a small bank, with causal reads declared.
std::string CausalConfig(const std::string& file, const std::string& duration) {
  return e2e::WriteTempFile(file, e2e::MySqlBank(200) + "causal_reads = true\nkeep_going = true\nduration = \"" +
                                      duration + "\"\n" +
                                      e2e::Sections({{"transfer_simple", 6}, {"check_balance", 3}}));
}

// causal_reads = true promises reads that see what any node acknowledged; with wsrep_sync_wait = 0 a
// node serves a check before it has applied a commit another node acknowledged. The driver warns at
// the start, and the run ends "[stale read]" naming the node read and the node that acknowledged,
// which still holds the commit.
TEST(Galera, ACausalClusterWithoutSyncWaitServesAStaleRead) {
  Cluster cluster;
  ASSERT_TRUE(cluster.Started()) << cluster.Log();
  ASSERT_NO_FATAL_FAILURE(cluster.SetEverywhere("wsrep_sync_wait = 0"));
  const std::string config = CausalConfig("causal.toml", "90s");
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

// With wsrep_sync_wait = 1 on every node (an option of every node's file, kept across restarts),
// causal reads hold: three minutes of writers and checks on every node pass. Label long.
TEST(Galera, ACausalClusterWithSyncWaitPassesForThreeMinutes) {
  Cluster cluster({"--sync-wait=1"});
  ASSERT_TRUE(cluster.Started()) << cluster.Log();
  const std::string config = CausalConfig("causal-ok.toml", "180s");
  ASSERT_EQ(Transfer("prepare", cluster.DSN(), config, 120s).status, 0);
  const e2e::Outcome run = Transfer("run", cluster.DSN(), config, 260s);
  std::cout << e2e::LastLine(run.err) << std::endl;
  EXPECT_EQ(run.status, 0) << Tail(run.err);
  EXPECT_NE(run.err.find("Test passed"), std::string::npos) << Tail(run.err);
  EXPECT_EQ(run.err.find("Causal reads are declared"), std::string::npos) << Tail(run.err);
}

// A setting made at run time is gone after a restart: node 2, killed and restarted, comes back
// with wsrep_sync_wait = 0. The driver names it when it comes back, and whatever a check then
// reads there is never taken for a lost commit.
TEST(Galera, ANodeRestartedWithoutTheSettingIsNamedNotBlamed) {
  Cluster cluster;
  ASSERT_TRUE(cluster.Started()) << cluster.Log();
  ASSERT_NO_FATAL_FAILURE(cluster.SetEverywhere("wsrep_sync_wait = 1"));
  const std::string config = CausalConfig("causal-restart.toml", "60s");
  ASSERT_EQ(Transfer("prepare", cluster.DSN(), config, 120s).status, 0);
  auto running = std::async(std::launch::async, [&] { return Transfer("run", cluster.DSN(), config, 150s); });
  std::this_thread::sleep_for(10s);
  ASSERT_EQ(cluster.Script("kill", {"2"}).status, 0);
  std::this_thread::sleep_for(3s);
  ASSERT_EQ(cluster.Script("restart", {"2"}).status, 0);
  const e2e::Outcome run = running.get();
  std::cout << e2e::LastLine(run.err) << std::endl;
  EXPECT_EQ(run.err.find("[lost commit]"), std::string::npos) << Tail(run.err);
  // Named once it came back without the setting; the run passes, or ends on a stale read there.
  EXPECT_EQ(e2e::Count(run.err, "Causal reads are declared (causal_reads = true), but reads on this node do not "
                                "wait"),
            1)
      << Tail(run.err);
  if (run.status != 0) {
    EXPECT_EQ(run.status, 1) << Tail(run.err);
    EXPECT_NE(run.err.find("[stale read]"), std::string::npos) << Tail(run.err);
    EXPECT_NE(run.err.find("has wsrep_sync_wait = 0 since it came back"), std::string::npos) << Tail(run.err);
  }
}

}  // namespace
