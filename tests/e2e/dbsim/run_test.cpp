// `transfer run` against dbsim: the full extended server with every sound section on stays silent
// for more than a minute, with and without async commit; each fault of dbsim is caught by the
// check that exists for it; the failures these checks only log let the run go on.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "pkg/mysql/pool.h"
#include "tests/e2e/dbsim/dbsim_server.h"
#include "tests/e2e/support/output.h"
#include "tests/e2e/support/process.h"
#include "tests/e2e/support/query.h"
#include "tests/e2e/support/transfer_run.h"

using namespace std::chrono_literals;

namespace {

using e2e::Count;
using e2e::NonZeroRates;
using e2e::ReadFile;
using e2e::Tail;

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

std::string UniqueName(const std::string& stem) {
  static std::atomic<int> n{0};
  return stem + "-" + std::to_string(n++) + ".toml";
}

// `signals`: sent to the driver at their moments from its start, as RunOptions sends them.
e2e::Outcome Transfer(const e2e::DbSim& sim, const std::string& command, const std::string& configText,
                      std::chrono::milliseconds timeout, int killSignal = SIGKILL,
                      const std::vector<e2e::TimedSignal>& signals = {}) {
  std::string text = configText;
  // The downstream copy is named in the file only; the test writes it with this server's port.
  for (auto at = text.find("@DOWNSTREAM@"); at != std::string::npos; at = text.find("@DOWNSTREAM@")) {
    text.replace(at, 12, sim.DownstreamDSN());
  }
  const std::string config = e2e::WriteTempFile(UniqueName(command), text);
  if (signals.empty()) return e2e::RunTransfer(command, config, {sim.DSN(), sim.ReplicaDSN()}, timeout, killSignal);
  e2e::RunOptions opts;
  opts.env = {{"MYSQL_TRANSFER_DSN", sim.DSN()}, {"MYSQL_TRANSFER_REPLICA_DSN", sim.ReplicaDSN()}};
  opts.unset = {"MYSQL_TRANSFER_CONFIG"};
  opts.timeout = timeout;
  opts.killSignal = killSignal;
  opts.signals = signals;
  return e2e::Run({TRANSFER_BIN, command, "-config", config}, opts);
}

// The sum and number of accounts, read on the primary; {-1, -1} when the read fails.
std::pair<int64_t, int64_t> SumAndCount(const std::string& dsn) {
  std::pair<int64_t, int64_t> out{-1, -1};
  auto pool = mysql::Pool::Open(dsn);
  if (pool) (void)(*pool)->QueryRow(context::Context(), "SELECT SUM(balance), COUNT(id) FROM accounts").Scan(out.first, out.second);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Clean runs of the example configuration of the full extended server.

void CleanRun(bool asyncCommit) {
  // A short history makes the purges overtake the snapshot readers within the minute.
  e2e::DbSim sim({"--history-ms", "3000"});
  ASSERT_TRUE(sim.ok()) << sim.error();
  std::string config = ReadFile(std::string(TRANSFER_EXAMPLES) + "/full.toml");
  config = Replace(config, "downstream_dsn = \"\"", "downstream_dsn = \"@DOWNSTREAM@\"");
  if (asyncCommit) config = Replace(config, "enable_async_commit = false", "enable_async_commit = true");

  e2e::Outcome prepared = Transfer(sim, "prepare", config, 60s);
  ASSERT_EQ(prepared.status, 0) << prepared.err;

  // Past 70 s: the source-of-truth trimming completes its first 60-second round and the
  // throughput report after it shows that.
  e2e::Outcome run = Transfer(sim, "run", config, 75s, SIGTERM);
  EXPECT_TRUE(run.timedOut) << Tail(run.err);
  EXPECT_EQ(run.err.find("Test failed."), std::string::npos) << Tail(run.err);
  EXPECT_EQ(run.err.find(sim.password()), std::string::npos) << "a password in the log";

  auto rates = NonZeroRates(run.err);
  for (const char* name :
       {"check_balance", "read_snapshot", "read_too_old_snapshot", "read_long", "transfer_basic", "transfer_two_xa",
        "run_evict", "run_purge", "show_status", "heartbeat", "replica_read", "check_version", "session_hint",
        "flashback_query", "flashback_session_hint", "replica_session_hint", "replica_flash_back",
        "replica_flashback_session_hint", "check_cdc"}) {
    EXPECT_GE(rates[name], 3) << name;
  }
  EXPECT_GE(rates["ssot_gc"], 1) << "no trimming round completed";
  // Purges overtake old snapshots: the snapshot reader raises the bound, and the too-old reader
  // then sees its reads below it refused.
  EXPECT_GE(Count(run.err, "Update snapshot_lower_bound"), 2) << Tail(run.err);
  EXPECT_GE(Count(run.err, "Refused read_too_old_snapshot: "), 1);
  EXPECT_EQ(Count(run.err, "snapshot should be too old"), 0);

  // The primary may hold branches the stopped run left prepared; the downstream copy applies
  // whole transactions only, so it holds every account and the whole sum.
  EXPECT_EQ(SumAndCount(sim.DownstreamDSN()), (std::pair<int64_t, int64_t>(200 * 1000, 200)));
}

TEST(CleanRunOnDbSim, EverySoundSectionStaysSilent) { CleanRun(false); }

TEST(CleanRunOnDbSim, EverySoundSectionStaysSilentWithAsyncCommit) { CleanRun(true); }

// ---------------------------------------------------------------------------------------------
// The detection matrix: one row per fault of dbsim, each with a small configuration that enables
// the check meant to catch it.

struct Row {
  std::string fault;
  std::vector<std::string> options;  // further dbsim options (rates, history)
  std::string plugin;                // the check that must catch it
  std::string sections;              // configuration beyond the common head
  std::string message;               // regex the "Test failed." line must match
  std::string diagnosis;             // regex the diagnosis must match: the account(s) and the anomaly
  std::chrono::milliseconds crashAfter{0};  // when set, the primary crashes and restarts this far into the run
  std::vector<e2e::TimedSignal> signals{};  // sent to the driver during the run
};

// What the diagnoses name a transfer by: its worker's trace id and round.
const std::string kName = R"([0-9a-v]{20}/\d+)";
const std::string kTorn = R"(the read saw the (debit|credit) of transfer )" + kName + R"( \(account \d+ at version \d+\))";
const std::string kMissed = R"(account \d+: the snapshot at \d+ missed transfer )" + kName + R"( committed at \d+ <=? \d+)";
const std::string kSawFuture = R"(account \d+: it saw transfer )" + kName + R"( committed at \d+ > \d+)";
const std::string kStaleReplica =
    R"(account \d+: the replica holds version \d+ \(balance -?\d+\), the primary version \d+ \(balance -?\d+\); )"
    R"(the replica lacks transfer )" + kName;

const std::string kTotalOrLost = R"(check failed : Inconsistency Detected!|\[lost commit\]Inconsistency Detected: )";
const std::string kBelowAcked = R"(accounts? (was|were) found below what the server had acknowledged)";

const std::string kHead = "row_count = 20\ninitial_balance = 1000\n";
// Transfers and checks against the source of truth, and what such a check says when its snapshot
// misses a commit.
const std::string kSsotChecks =
    "enable_cts = true\nenable_ssot = true\n[transfer_basic]\nenabled = true\nthreads = 2\n"
    "[check_balance]\nenabled = true\nthreads = 2\n";
const std::string kSsotCheckFailed = R"(check failed : check ssot failed: ts \d+, id \d+)";

const std::vector<Row>& Rows() {
  static const std::vector<Row> rows = {
      // A write the server dropped is also an acknowledged commit it lost: the next transfer on that
      // account may find it below what was acknowledged before the check reads.
      {"lost-write", {"--fault-rate", "1/20"}, "check_balance|transfers",
       "enable_cts = true\n[transfer_basic]\nenabled = true\nthreads = 2\n[check_balance]\nenabled = true\nthreads = 1\n",
       kTotalOrLost, kTorn + "|" + kBelowAcked},
      // The snapshot probe judges what it reads as every check does. Its reads lie in the past, where
      // later transfers on a row whose write was lost reuse the lost version: the journal can then tell
      // the total only.
      {"lost-write", {"--fault-rate", "1/20"}, "read_snapshot|transfers",
       "enable_cts = true\n[transfer_basic]\nenabled = true\nthreads = 2\n[read_snapshot]\nenabled = true\nthreads = 1\n",
       kTotalOrLost, R"(the accounts add up to \d+, expected 20000|)" + kBelowAcked},
      {"torn-snapshot", {}, "check_balance", kSsotChecks, kSsotCheckFailed, kMissed},
      {"ignore-commit-ts", {}, "check_balance", kSsotChecks, kSsotCheckFailed, kMissed},
      {"ignore-snapshot-ts", {}, "read_long",
       "enable_cts = true\nenable_ssot = true\n[transfer_basic]\nenabled = true\nthreads = 2\n"
       "[read_long]\nenabled = true\nthreads = 1\ninterval = \"500ms\"\ntotal = \"10s\"\n",
       R"(check ssot failed: ts \d+, id \d+)", kSawFuture},
      {"min-commit-too-low", {}, "check_balance",
       "enable_cts = true\nenable_ssot = true\nenable_async_commit = true\n[transfer_basic]\nenabled = true\n"
       "threads = 2\n[check_balance]\nenabled = true\nthreads = 2\n",
       kSsotCheckFailed, kMissed},
      {"stale-replica", {"--replica-lag-ms", "20:60"}, "replica_read",
       "enable_cts = true\n[transfer_basic]\nenabled = true\nthreads = 2\n[replica_read]\nenabled = true\nthreads = 1\n",
       R"(\[replica\]Inconsistency Detected: )", kStaleReplica},
      {"stale-routed-read", {"--replica-lag-ms", "20:60"}, "check_version",
       "[transfer_basic]\nenabled = true\nthreads = 2\n[check_version]\nenabled = true\nthreads = 1\n",
       R"(inconsistency: slave version is earlier than master \(id = \d+)",
       R"(a read routed to the replica returned account \d+ at version \d+ after the primary had reached version \d+)"},
      {"replica-skip", {"--fault-rate", "1/20"}, "replica_read",
       "enable_cts = true\n[transfer_basic]\nenabled = true\nthreads = 2\n[replica_read]\nenabled = true\nthreads = 1\n",
       R"(\[replica\]Inconsistency Detected: )", kStaleReplica},
      {"cdc-loss", {"--fault-rate", "1/20"}, "check_cdc",
       "[transfer_basic]\nenabled = true\nthreads = 2\n[check_cdc]\nenabled = true\nthreads = 1\n"
       "downstream_dsn = \"@DOWNSTREAM@\"\n",
       R"(\[check cdc\]Inconsistency Detected: )",
       R"(the downstream copy's accounts add up to \d+, 20000 expected[\s\S]*)" + kTorn},
      {"partition-leak", {}, "session_hint",
       "enable_cts = true\n[transfer_basic]\nenabled = true\nthreads = 1\n[session_hint]\nenabled = true\nthreads = 1\n",
       R"(check with session hint failed : )", R"(the read returned 20 of its 40 rows more than once)"},
      {"flashback-torn", {}, "flashback_query",
       "[transfer_basic]\nenabled = true\nthreads = 2\n"
       "[flashback_query]\nenabled = true\nthreads = 1\nmin_seconds = 1\nmax_seconds = 3\n",
       R"(check with flashback query failed, err: )", kTorn},
      // Every other refusal still raises the lower bound; the reads let through below it are the fault.
      // dbsim serves them from a purged history, so read_snapshot, which judges what it reads, may see
      // the rows that history no longer has before read_too_old_snapshot sees the read served at all.
      {"no-snapshot-too-old", {"--fault-rate", "1/2", "--history-ms", "1000"}, "read_too_old_snapshot|read_snapshot",
       "enable_cts = true\n[transfer_basic]\nenabled = true\nthreads = 1\n[read_snapshot]\nenabled = true\nthreads = 1\n"
       "[read_too_old_snapshot]\nenabled = true\nthreads = 1\n[run_purge]\nenabled = true\ninterval = \"500ms\"\n",
       R"(snapshot should be too old|check failed : )",
       R"(the server served a read at snapshot \d+, older than snapshot \d+, which it had already refused as too old|the bank had (is|are) gone|the accounts add up to)"},
      // A crash that loses the last acknowledged commits whole keeps the total: the next transfer on
      // an account it set back, or the count at the end, finds it.
      {"forget-commits", {"--forget-ms", "300", "--restart-ms", "300"}, "transfers",
       "keep_going = true\n[transfer_basic]\nenabled = true\nthreads = 4\n[check_balance]\nenabled = true\nthreads = 1\n",
       R"(\[lost commit\]Inconsistency Detected: )",
       kBelowAcked + R"(|at least \d+ acknowledged transfers are missing)", 2s},
      // The same loss, where only the count at the end can see it: the driver is paused (SIGSTOP)
      // just before the crash and resumed once the primary is back and its duration has passed, so
      // no transfer reads an account the crash set back before the run ends and counts.
      {"forget-commits", {"--forget-ms", "300", "--restart-ms", "300"}, "the count at the end",
       "duration = \"2500ms\"\n[transfer_basic]\nenabled = true\nthreads = 2\n",
       R"(\[lost commit\]Inconsistency Detected: the tables hold the work of \d+ transfers since start-up; \d+ were )"
       R"(acknowledged and \d+ (was|were) in doubt: at least \d+ acknowledged transfers are missing)",
       R"(at least \d+ acknowledged transfers are missing)", 2100ms,
       {{SIGSTOP, 2000ms, false}, {SIGCONT, 3000ms, false}}},
  };
  return rows;
}

struct Result {
  bool caught = false;
  double seconds = 0;
  std::string detail;     // why the row failed, empty when caught
  std::string diagnosis;  // what the driver said the server did
};

// The diagnosis printed before "Test failed.": from "Diagnosis: " to the line before it.
std::string DiagnosisOf(const std::string& err) {
  const size_t at = err.find(" Diagnosis: ");
  if (at == std::string::npos) return "";
  const size_t end = err.find(" Test failed.", at);
  const size_t lineEnd = end == std::string::npos ? err.size() : err.rfind('\n', end);
  return err.substr(at + 1, lineEnd - at - 1);
}

Result RunRow(const Row& row) {
  Result res;
  std::vector<std::string> opts = {"--fault", row.fault};
  opts.insert(opts.end(), row.options.begin(), row.options.end());
  e2e::DbSim sim(opts);
  if (!sim.ok()) {
    res.detail = sim.error();
    return res;
  }
  const std::string config = kHead + row.sections;
  e2e::Outcome prepared = Transfer(sim, "prepare", config, 60s);
  if (prepared.status != 0) {
    res.detail = "prepare failed: " + Tail(prepared.err, 1500);
    return res;
  }
  // The fault must be caught in the run, not in the data the preparation left.
  if (auto [sum, count] = SumAndCount(sim.DSN()); sum != 20 * 1000 || count != 20) {
    res.detail = "prepared data already broken: sum " + std::to_string(sum) + ", rows " + std::to_string(count);
    return res;
  }
  const auto start = std::chrono::steady_clock::now();
  std::future<bool> crashed;
  if (row.crashAfter.count() > 0) {
    crashed = std::async(std::launch::async, [&sim, after = row.crashAfter] {
      std::this_thread::sleep_for(after);
      return sim.Crash();
    });
  }
  e2e::Outcome run = Transfer(sim, "run", config, 60s, SIGKILL, row.signals);
  if (crashed.valid() && !crashed.get()) {
    res.detail = "the crash was refused";
    return res;
  }
  res.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::smatch failed;
  const std::regex line(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[-+]\d{4} Test failed\. ([^\n]*))");
  if (run.timedOut || run.status != 1 || !std::regex_search(run.err, failed, line)) {
    res.detail = "status " + std::to_string(run.status) + (run.timedOut ? " (not caught in 60 s)" : "") + "\n" +
                 Tail(run.err, 2500);
    return res;
  }
  if (!std::regex_search(failed[1].str(), std::regex(row.message))) {
    res.detail = "caught by another check: " + failed[1].str();
    return res;
  }
  res.diagnosis = DiagnosisOf(run.err);
  if (!std::regex_search(res.diagnosis, std::regex(row.diagnosis))) {
    res.detail = "the diagnosis does not say what the server did:\n" + res.diagnosis;
    return res;
  }
  res.caught = true;
  return res;
}

TEST(DetectionMatrix, EveryFaultIsCaughtByItsCheck) {
  const auto& rows = Rows();
  std::vector<Result> results(rows.size());
  // Four rows at a time: each is a dbsim and a driver, mostly waiting on each other.
  std::atomic<size_t> next{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; w++) {
    workers.emplace_back([&] {
      for (size_t i = next++; i < rows.size(); i = next++) results[i] = RunRow(rows[i]);
    });
  }
  for (auto& t : workers) t.join();

  std::string table = "\n| fault | caught by | seconds |\n|---|---|---|\n";
  for (size_t i = 0; i < rows.size(); i++) {
    char secs[32];
    snprintf(secs, sizeof secs, "%.1f", results[i].seconds);
    table += "| " + rows[i].fault + " | " + (results[i].caught ? rows[i].plugin : "NOT CAUGHT") + " | " + secs + " |\n";
    EXPECT_TRUE(results[i].caught) << rows[i].fault << ": " << results[i].detail;
    std::cout << rows[i].fault << ":\n" << results[i].diagnosis << "\n";
  }
  std::cout << table << std::flush;
}

// ---------------------------------------------------------------------------------------------
// Reads the replica checks could not make: counted and logged, and the run goes on.

TEST(LoggedFailuresOnDbSim, AnUnreachableReplicaIsCountedAndTheRunGoesOn) {
  e2e::DbSim sim({});
  ASSERT_TRUE(sim.ok()) << sim.error();
  const std::string config =
      kHead + "[transfer_basic]\nenabled = true\nthreads = 1\n[replica_read]\nenabled = true\nthreads = 1\n"
              "[check_cdc]\nenabled = true\nthreads = 1\ndownstream_dsn = \"root:pw-down@tcp(127.0.0.1:1)/test\"\n";
  ASSERT_EQ(Transfer(sim, "prepare", config, 60s).status, 0);
  // Nothing listens on port 1.
  e2e::Outcome run = e2e::RunTransfer(
      "run", e2e::WriteTempFile(UniqueName("gone"), config),
      {sim.DSN(), "root:pw-gone@tcp(127.0.0.1:1)/test?timeout=1s"}, 8s, SIGTERM);
  EXPECT_TRUE(run.timedOut) << Tail(run.err);
  EXPECT_EQ(run.err.find("Test failed."), std::string::npos) << Tail(run.err);
  for (const char* plugin : {"replica_read", "check_cdc"}) {
    const std::regex failed(std::string(R"(\tRound failed\.\t\{"plugin": ")") + plugin +
                            R"(", "trace_id": "[^"]+", "class": "unavailable", "error": "create conn failed: )");
    EXPECT_TRUE(std::regex_search(run.err, failed)) << plugin << "\n" << Tail(run.err);
  }
  EXPECT_GE(NonZeroRates(run.err)["transfer_basic"], 0);
  EXPECT_EQ(run.err.find("pw-gone"), std::string::npos);
  EXPECT_EQ(run.err.find("pw-down"), std::string::npos);
}

TEST(LoggedFailuresOnDbSim, AFailedRoutedReadIsCountedAndTheRunGoesOn) {
  // The replica lags far longer than a routed read may wait.
  e2e::DbSim sim({"--replica-lag-ms", "400:400", "--wait-timeout-ms", "50"});
  ASSERT_TRUE(sim.ok()) << sim.error();
  const std::string config =
      kHead + "[transfer_basic]\nenabled = true\nthreads = 2\n[check_version]\nenabled = true\nthreads = 1\n";
  ASSERT_EQ(Transfer(sim, "prepare", config, 60s).status, 0);
  e2e::Outcome run = Transfer(sim, "run", config, 8s, SIGTERM);
  EXPECT_TRUE(run.timedOut) << Tail(run.err);
  EXPECT_EQ(run.err.find("Test failed."), std::string::npos) << Tail(run.err);
  const std::regex failed(
      R"(\tRound failed\.\t\{"plugin": "check_version", "trace_id": "[^"]+", "class": "[a-z]+", "error": "GetAccount slave failed: )");
  EXPECT_TRUE(std::regex_search(run.err, failed)) << Tail(run.err);
}

// ---------------------------------------------------------------------------------------------
// A run killed mid-flight leaves XA branches prepared, holding their rows: the next start ends them
// (the process list says which of their statements still run, and KILL ends those) and runs on a
// bank free to use. Once, every later run waited out the lock wait and ended 4 on dbsim.


TEST(RecoveryOnDbSim, TheNextStartEndsWhatAKilledRunLeftPrepared) {
  e2e::DbSim sim({});
  ASSERT_TRUE(sim.ok()) << sim.error();
  const std::string config = kHead + "enable_cts = true\n[transfer_basic]\nenabled = true\nthreads = 4\n"
                                     "[transfer_two_xa]\nenabled = true\nthreads = 2\n"
                                     "[check_balance]\nenabled = true\nthreads = 1\n";
  ASSERT_EQ(Transfer(sim, "prepare", config, 60s).status, 0);
  for (const std::string command : {"run", "prepare"}) {
    SCOPED_TRACE(command);
    // Killed until a branch was caught between its prepare and its commit.
    int64_t left = 0;
    for (int attempt = 0; attempt < 10 && left == 0; attempt++) {
      e2e::Outcome killed = Transfer(sim, "run", config, 2s, SIGKILL);
      ASSERT_TRUE(killed.timedOut) << Tail(killed.err);
      left = e2e::CountPreparedBranches(sim.DSN());
    }
    ASSERT_GT(left, 0) << "no kill left a branch prepared";

    const e2e::Outcome next = command == "run" ? Transfer(sim, "run", "duration = \"3s\"\n" + config, 60s)
                                               : Transfer(sim, "prepare", config, 60s);
    EXPECT_EQ(next.status, 0) << Tail(next.err);
    EXPECT_NE(next.err.find("Ended XA branches left by an earlier run"), std::string::npos) << Tail(next.err);
    EXPECT_EQ(next.err.find("XA recover failed."), std::string::npos) << Tail(next.err);
    if (command == "run") {
      EXPECT_NE(next.err.find("Test passed: no inconsistency found"), std::string::npos) << Tail(next.err);
      EXPECT_EQ(next.err.find("Round failed."), std::string::npos) << "a row was still locked\n" << Tail(next.err);
    }
    EXPECT_EQ(e2e::CountPreparedBranches(sim.DSN()), 0);
    EXPECT_EQ(SumAndCount(sim.DSN()), (std::pair<int64_t, int64_t>(20 * 1000, 20)));
  }
}

// ---------------------------------------------------------------------------------------------
// One driver per bank.

// Two runs with the source of truth on one bank: the second used to end "Test failed.", the first
// run's transfers being balances no transfer of its own produced. Now it is refused at once, and
// the first run goes on undisturbed.
TEST(OneBankOnDbSim, ASecondRunWithTheSourceOfTruthIsRefused) {
  e2e::DbSim sim({});
  ASSERT_TRUE(sim.ok()) << sim.error();
  const std::string config = "row_count = 20\ninitial_balance = 1000\nenable_cts = true\nenable_ssot = true\n"
                             "duration = \"8s\"\n[transfer_basic]\nenabled = true\nthreads = 2\n"
                             "[check_balance]\nenabled = true\nthreads = 1\n";
  ASSERT_EQ(Transfer(sim, "prepare", config, 60s).status, 0);
  auto first = std::async(std::launch::async, [&] { return Transfer(sim, "run", config, 60s); });
  std::this_thread::sleep_for(3s);
  const e2e::Outcome second = Transfer(sim, "run", config, 30s);
  EXPECT_EQ(second.status, 4) << Tail(second.err);
  // dbsim keeps a process list: the holder's time and client are named, as a real server lets them be.
  EXPECT_TRUE(std::regex_search(
      second.err, std::regex(R"(another run of this driver holds test\.accounts \(session \d+ on 127\.0\.0\.1:\d+, )"
                             R"(since \d\d:\d\d:\d\d, client 127\.0\.0\.1:\d+; )"
                             R"(server lock "transfer:test\.accounts"\): one run per bank at a time\n$)")))
      << Tail(second.err);
  EXPECT_EQ(second.err.find("Test failed."), std::string::npos) << Tail(second.err);
  const std::optional<e2e::Ended> ended = e2e::AwaitRun(first, 60s);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->run.status, 0) << Tail(ended->run.err);
  EXPECT_NE(ended->run.err.find("Test passed: no inconsistency found"), std::string::npos) << Tail(ended->run.err);
}

// 127.0.0.1:P and localhost:P are one server: its own lock refuses the second address, and the
// start says that plainly rather than blaming another run.
TEST(OneBankOnDbSim, ADsnThatNamesOneServerTwiceIsRefusedSayingSo) {
  e2e::DbSim sim({});
  ASSERT_TRUE(sim.ok()) << sim.error();
  const std::string dsn = sim.DSN();
  const size_t open = dsn.find("@tcp(127.0.0.1:") + 5, close = dsn.find(')', open);
  const std::string port = dsn.substr(open + 10, close - open - 10);
  const std::string twice = dsn.substr(0, open) + "127.0.0.1:" + port + ",localhost:" + port + dsn.substr(close);
  const std::string config =
      e2e::WriteTempFile(UniqueName("twice"), kHead + "[check_balance]\nenabled = true\nthreads = 1\n");
  const e2e::Outcome o = e2e::RunTransfer("prepare", config, {twice}, 30s);
  EXPECT_EQ(o.status, 4) << Tail(o.err);
  EXPECT_NE(e2e::LastLine(o.err).find("the DSN names one server twice: 127.0.0.1:" + port + " and localhost:" + port +
                                      " are the same server (dbsim:" + port + ")"),
            std::string::npos)
      << e2e::LastLine(o.err);
  EXPECT_EQ(o.err.find("another run of this driver"), std::string::npos) << Tail(o.err);
}

// The largest duration has no end a run lives to see: it runs until stopped, instead of ending at
// once on a deadline that wrapped round to the past.
TEST(DurationOnDbSim, TheLargestDurationRunsUntilStopped) {
  e2e::DbSim sim({});
  ASSERT_TRUE(sim.ok()) << sim.error();
  const std::string config = kHead + "duration = \"2562047h47m16.854775807s\"\n[transfer_basic]\nenabled = true\n"
                                     "threads = 1\n[check_balance]\nenabled = true\nthreads = 1\n";
  ASSERT_EQ(Transfer(sim, "prepare", config, 60s).status, 0);
  const e2e::Outcome run = Transfer(sim, "run", config, 60s, SIGKILL, {{SIGINT, 3000ms}});
  EXPECT_EQ(run.status, 0) << Tail(run.err);
  std::smatch ran;
  ASSERT_TRUE(std::regex_search(run.err, ran, std::regex(R"(Summary: ran (\d+\.\d+)s, stopped by signal)")))
      << Tail(run.err);
  EXPECT_GT(std::stod(ran[1].str()), 1.5) << "it ended before the signal";
}

}  // namespace
