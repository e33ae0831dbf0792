// What a failover loses, measured: a primary with two GTID replicas (scripts/replication.sh), four
// plain writers and two balance checks with keep_going through a DSN in the sequential mode; every
// replica's IO thread stopped for a while (replicas that fall behind), and the primary killed and a
// replica promoted during that lag. Asynchronous replication loses the commits the replicas had not
// received, and the run must say so as a lost commit; semi-synchronous replication whose timeout
// outlasts the lag loses nothing acknowledged, and the run passes; with a timeout shorter than the
// wait, the primary falls back to asynchronous replication and the loss is back. Each case prints
// what was acknowledged, what is missing and how long after the failover the verdict came. A
// planned switchover (the primary made read-only, a replica promoted once it has applied all) loses
// nothing: the run follows the new primary, the old one takes no write after it was made read-only,
// and the run passes.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <iostream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "tests/e2e/support/bed_run.h"

namespace {

using namespace e2e::bed;

const std::string kSh = TRANSFER_REPLICATION_SH;

struct Plan {
  std::string name;
  std::vector<std::string> start;  // after "start <dir> 3"
  int lagSeconds;
  int failoverAfter;  // seconds into the lag
};

struct Figures : LossFigures {
  double verdictAfterFailover = -1;  // seconds from the kill of the primary to the end of the run
  std::string failover;
};

// How long the run goes on once the failover script has ended, however long the promotion took.
constexpr auto kAfterFailover = 40s;

// 8 s of load, the lag, the failover; the run ends at an inconsistency or, by SIGINT, kAfterFailover
// after the failover.
Figures FailOver(const Plan& plan) {
  Figures f;
  std::vector<std::string> args = {"3"};
  args.insert(args.end(), plan.start.begin(), plan.start.end());
  e2e::ScriptServer cluster(kSh, "transfer-e2e-failover", args, 600s);
  if (!cluster.Started()) {
    f.err = cluster.Log();
    return f;
  }
  constexpr auto kRunLimit = 900s;  // the promotion waits for a replica's backlog, up to 10 min
  const std::string config = e2e::WriteTempFile(
      "failover.toml", e2e::MySqlBank(kAccounts) + "keep_going = true\nduration = \"" +
                           std::to_string(kRunLimit.count()) + "s\"\n" +
                           e2e::Sections({{"transfer_simple", 4}, {"check_balance", 2}}));
  if (e2e::RunTransfer("prepare", config, {cluster.DSN()}, 120s).status != 0) {
    f.err = "prepare failed";
    return f;
  }
  std::atomic<bool> stop{false};
  auto running = std::async(std::launch::async, [&] {
    return e2e::RunTransfer("run", config, {cluster.DSN()}, kRunLimit + 60s, SIGKILL, &stop);
  });
  std::this_thread::sleep_for(8s);
  const e2e::Outcome lag = cluster.Script("lag", {std::to_string(plan.lagSeconds)});
  std::this_thread::sleep_for(std::chrono::seconds(plan.failoverAfter));
  const auto failedOver = Clock::now();  // the kill: the promotion takes a while on a loaded machine
  const e2e::Outcome failover = cluster.Script("failover", {}, kRunLimit);
  f.failover = lag.out + lag.err + failover.out + failover.err;
  if (running.wait_for(kAfterFailover) != std::future_status::ready) stop = true;
  if (!TakeEnd(running, 120s, f)) return f;
  f.verdictAfterFailover = std::chrono::duration<double>(Clock::now() - failedOver).count();
  f.acknowledged = Acknowledged(f.err);
  f.held = Held(cluster.DSN());  // the sequential DSN reaches the promoted primary
  return f;
}

void Print(const Plan& plan, const Figures& f) {
  std::cout << plan.name << ": status " << f.status << ", acknowledged "
            << (f.acknowledged ? std::to_string(*f.acknowledged) : "?") << ", lost ";
  if (f.acknowledged && f.held) {
    std::cout << std::max<int64_t>(0, *f.acknowledged - *f.held);
  } else {
    std::cout << "?";
  }
  std::cout << ", verdict " << f.verdictAfterFailover << " s after the primary was killed\n" << f.failover << std::flush;
}

void ExpectLostCommit(const Figures& f) {
  ASSERT_EQ(f.status, 1) << f.failover << Tail(f.err);
  EXPECT_TRUE(std::regex_search(f.err, std::regex(R"(Test failed\. [^\n]*\[lost commit\]Inconsistency Detected: )")))
      << Tail(f.err);
  EXPECT_TRUE(std::regex_search(f.err, std::regex(R"([0-9a-v]{20}/\d+)"))) << "names the transfer: "
                                                                                      << Tail(f.err);
  ASSERT_TRUE(f.acknowledged && f.held);
  EXPECT_LT(*f.held, *f.acknowledged) << "acknowledged transfers are missing on the promoted primary";
}

TEST(Failover, AsynchronousReplicationLosesAcknowledgedCommitsAndTheRunSaysSo) {
  const Plan plan{"asynchronous, lag 15 s, failover 5 s into it", {}, 15, 5};
  const Figures f = FailOver(plan);
  Print(plan, f);
  ExpectLostCommit(f);
}

TEST(Failover, SemiSynchronousWithATimeoutLongerThanTheLagLosesNothingAndPasses) {
  const Plan plan{"semi-synchronous (timeout 60 s), lag 15 s, failover 5 s into it", {"--semi-sync=60000"}, 15, 5};
  const Figures f = FailOver(plan);
  Print(plan, f);
  EXPECT_EQ(f.status, 0) << f.failover << Tail(f.err);
  EXPECT_EQ(f.err.find("Test failed."), std::string::npos) << Tail(f.err);
  EXPECT_NE(f.err.find("Test passed"), std::string::npos) << Tail(f.err);
  ASSERT_TRUE(f.acknowledged && f.held);
  EXPECT_GE(*f.held, *f.acknowledged);
}

TEST(Failover, SemiSynchronousFallsBackToAsynchronousAfterItsTimeoutAndLosesCommitsAgain) {
  const Plan plan{"semi-synchronous (timeout 10 s), lag 20 s, failover 15 s into it", {"--semi-sync"}, 20, 15};
  const Figures f = FailOver(plan);
  Print(plan, f);
  ExpectLostCommit(f);
}

// A node's own DSN (the test user, one address), as scripts/mariadb.sh wrote it into its folder.
std::string NodeDSN(const e2e::ScriptServer& cluster, int k) {
  return e2e::FirstLine(e2e::ReadFile(cluster.Dir() + "/n" + std::to_string(k) + "/dsn"));
}

// The last sequence number that the server with `serverId` wrote in domain 0, from a node's
// @@gtid_binlog_state ("0-<server>-<seq>,..."), or nothing when it wrote none there.
std::optional<int64_t> OwnSeq(const std::string& dsn, int64_t serverId) {
  auto pool = mysql::Pool::Open(dsn + "?timeout=2s");
  if (!pool) return std::nullopt;
  std::string state;
  errors::Error err = (*pool)->QueryRow(context::Context(), "SELECT @@GLOBAL.gtid_binlog_state").Scan(state);
  (*pool)->Close();
  if (err) return std::nullopt;
  std::stringstream entries(state);
  for (std::string entry; std::getline(entries, entry, ',');) {
    std::smatch m;
    if (std::regex_match(entry, m, std::regex(R"(\s*0-(\d+)-(\d+)\s*)")) && std::stoll(m[1]) == serverId) {
      return std::stoll(m[2]);
    }
  }
  return std::nullopt;
}

// Four plain writers and two balance checks through the sequential DSN; 8 s in, node 1 (the primary)
// hands over to a replica. The test user has no right past read_only, so once node 1 is read-only
// only the driver's following the new primary keeps the transfers going.
TEST(Failover, APlannedSwitchoverIsFollowedAndTheRunPasses) {
  e2e::ScriptServer cluster(kSh, "transfer-e2e-switchover", {"3"}, 600s);
  ASSERT_TRUE(cluster.Started()) << cluster.Log();
  const std::string config = e2e::WriteTempFile(
      "switchover.toml", e2e::MySqlBank(kAccounts) + "keep_going = true\nduration = \"300s\"\n" +
                             e2e::Sections({{"transfer_simple", 4}, {"check_balance", 2}}));
  ASSERT_EQ(e2e::RunTransfer("prepare", config, {cluster.DSN()}, 120s).status, 0);
  const std::string oldPrimary = NodeDSN(cluster, 1);
  const std::optional<int64_t> oldId = QueryInt(oldPrimary, "SELECT @@server_id");
  ASSERT_TRUE(oldId);

  std::atomic<bool> stop{false};
  auto running = std::async(std::launch::async, [&] {
    return e2e::RunTransfer("run", config, {cluster.DSN()}, 360s, SIGKILL, &stop);
  });
  std::this_thread::sleep_for(8s);
  const e2e::Outcome switched = cluster.Script("switchover", {}, 600s);
  // Node 1's last own commit: it may not take another from here on.
  const std::optional<int64_t> lastOnOld = OwnSeq(oldPrimary, *oldId);
  std::this_thread::sleep_for(20s);
  stop = true;
  auto ended = e2e::AwaitRun(running, 120s);
  ASSERT_TRUE(ended) << "the run did not end";
  const e2e::Outcome& run = ended->run;
  std::cout << switched.out << switched.err << e2e::Grep(run.err, "Failures ") << e2e::Grep(run.err, "Summary transfers")
            << std::flush;
  ASSERT_EQ(switched.status, 0) << switched.err;
  EXPECT_EQ(run.status, 0) << Tail(run.err);
  EXPECT_EQ(run.err.find("Test failed."), std::string::npos) << Tail(run.err);
  EXPECT_NE(run.err.find("Test passed"), std::string::npos) << Tail(run.err);

  const int newK = std::stoi(e2e::FirstLine(cluster.Script("primary").out));
  ASSERT_NE(newK, 1);
  const std::string newPrimary = NodeDSN(cluster, newK);
  const std::optional<int64_t> newId = QueryInt(newPrimary, "SELECT @@server_id");
  ASSERT_TRUE(newId && lastOnOld);
  // Nothing of node 1's own after the switchover, on itself or on the new primary, which applied
  // all it wrote before.
  EXPECT_EQ(OwnSeq(oldPrimary, *oldId), lastOnOld);
  EXPECT_EQ(OwnSeq(newPrimary, *oldId), lastOnOld);
  // Every commit after node 1's last is the new primary's, and only the driver writes: its rounds
  // went on there.
  const std::optional<int64_t> lastOnNew = OwnSeq(newPrimary, *newId);
  ASSERT_TRUE(lastOnNew) << "the new primary took no write";
  std::cout << "transfers on node 1 until the switchover: " << *lastOnOld << " (GTID sequence), after it on node "
            << newK << ": " << *lastOnNew - *lastOnOld << "\n";
  EXPECT_GT(*lastOnNew - *lastOnOld, 100);
  // Nothing acknowledged is missing.
  const std::optional<int64_t> acknowledged = Acknowledged(run.err), held = Held(newPrimary);
  ASSERT_TRUE(acknowledged) << Tail(run.err);
  ASSERT_TRUE(held);
  EXPECT_GE(*held, *acknowledged);
}

}  // namespace
