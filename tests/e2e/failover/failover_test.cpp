// What a failover loses, measured: a primary with two GTID replicas (scripts/replication.sh), four
// plain writers and two balance checks with keep_going through a DSN in the sequential mode; every
// replica's IO thread stopped for a while (replicas that fall behind), and the primary killed and a
// replica promoted during that lag. Asynchronous replication loses the commits the replicas had not
// received, and the run must say so as a lost commit; semi-synchronous replication whose timeout
// outlasts the lag loses nothing acknowledged, and the run passes; with a timeout shorter than the
// wait, the primary falls back to asynchronous replication and the loss is back. Each case prints
// what was acknowledged, what is missing and how long after the failover the verdict came.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <iostream>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include "pkg/mysql/pool.h"
#include "tests/e2e/support/config_text.h"
#include "tests/e2e/support/output.h"
#include "tests/e2e/support/process.h"
#include "tests/e2e/support/query.h"
#include "tests/e2e/support/script_server.h"
#include "tests/e2e/support/transfer_run.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

using e2e::QueryInt;
using e2e::Tail;

const std::string kSh = TRANSFER_REPLICATION_SH;
// Many rows for four writers: where two transfers meet on a row, MariaDB 10.11 now and then hands
// out a torn snapshot (README, "A finding on MariaDB 10.11").
constexpr int64_t kAccounts = 10000;

struct Plan {
  std::string name;
  std::vector<std::string> start;  // after "start <dir> 3"
  int lagSeconds;
  int failoverAfter;  // seconds into the lag
};

struct Figures {
  int status = -1;
  std::optional<int64_t> acknowledged, held;
  double verdictAfterFailover = -1;  // seconds from the kill of the primary to the end of the run
  std::string err, failover;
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
  auto ended = e2e::AwaitRun(running, 120s);
  if (!ended) {
    f.err = "the run did not end";
    return f;
  }
  const e2e::Outcome& run = ended->run;
  f.status = run.status;
  f.err = run.err;
  f.verdictAfterFailover = std::chrono::duration<double>(Clock::now() - failedOver).count();
  std::smatch m;
  if (std::regex_search(run.err, m, std::regex(R"(Summary transfers: committed (\d+))"))) f.acknowledged = std::stoll(m[1]);
  // The sequential DSN reaches the promoted primary.
  if (auto sum = QueryInt(cluster.DSN(), "SELECT SUM(version) FROM accounts")) f.held = *sum / 2;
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

}  // namespace
