// Runs that meet real faults of a real MariaDB: the server killed with -9 and started again, the
// server paused, a downstream copy that is down for a minute. With keep_going the run rides
// through each of them; without it, the first fault ends the run as unavailable, never as an
// inconsistency. Each case starts servers of its own.
#include <gtest/gtest.h>

#include <signal.h>

#include <ctime>
#include <future>
#include <iostream>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include "tests/e2e/support/bed_run.h"

namespace {

using namespace e2e::bed;

const std::string kSh = TRANSFER_MARIADB_SH;

// XA transfers, so that a lost XA COMMIT is settled, and plain ones; checks of the whole bank. Few
// writers on many accounts: two transfers on one row are what makes MariaDB 10.11 hand out a torn
// snapshot now and then (docs/findings.md, "A finding on MariaDB 10.11"), and five writers met it once in a
// 110 s run on two busy cores.
std::string Config(bool keepGoing, const std::string& downstream = "", bool xa = true) {
  std::string c = e2e::MySqlBank(kAccounts);
  if (keepGoing) c += "keep_going = true\ngive_up_after = \"2m\"\n";
  c += xa ? e2e::Sections({{"check_balance", 2}, {"transfer_basic", 2}, {"transfer_simple", 1}})
          : e2e::Sections({{"check_balance", 2}, {"transfer_simple", 2}});
  if (!downstream.empty()) c += e2e::Sections({{"check_cdc", 2, "downstream_dsn = \"" + downstream + "\"\n"}});
  return c;
}

// A MariaDB of the case's own, stopped and removed at the end; a replica of `primaryDir`'s when given.
class Server : public e2e::ScriptServer {
 public:
  explicit Server(const std::string& primaryDir = "")
      : ScriptServer(kSh, "transfer-e2e-fault",
                     primaryDir.empty() ? std::vector<std::string>{}
                                        : std::vector<std::string>{"--replica-of", primaryDir}) {}
  bool Do(const std::string& what) { return Script(what).status == 0; }
};

e2e::Outcome Transfer(const std::string& command, const std::string& dsn, const std::string& config,
                      std::chrono::milliseconds timeout = 120s) {
  return e2e::RunTransfer(command, config, {dsn}, timeout, SIGTERM);
}

// How long after now the accounts' versions move again: transfers commit once more.
std::optional<std::chrono::milliseconds> TimeUntilTransfersResume(const std::string& dsn,
                                                                  std::chrono::seconds limit) {
  const auto start = Clock::now();
  std::optional<int64_t> first;
  while (Clock::now() - start < limit) {
    auto v = QueryInt(dsn, "SELECT SUM(version) FROM accounts");
    if (v && !first) first = v;
    if (v && first && *v > *first) {
      return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    }
    std::this_thread::sleep_for(250ms);
  }
  return std::nullopt;
}

// The log's own time format, "2026-12-15T16:59:06.157", in UTC as the log writes it.
std::string LogTime(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm utc{};
  gmtime_r(&secs, &utc);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &utc);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
  return std::string(buf) + "." + (ms < 100 ? (ms < 10 ? "00" : "0") : "") + std::to_string(ms);
}

// Log lines written between `from` and `to` (the time stamps compare as text).
int LinesBetween(const std::string& log, const std::string& from, const std::string& to) {
  int n = 0;
  size_t at = 0;
  while (at < log.size()) {
    size_t end = log.find('\n', at);
    if (end == std::string::npos) end = log.size();
    const std::string stamp = log.substr(at, 23);
    if (stamp.size() == 23 && stamp[10] == 'T' && stamp >= from && stamp <= to) n++;
    at = end + 1;
  }
  return n;
}

// The driver's own prepared branches on the server.
int64_t DriverBranches(const std::string& dsn) { return e2e::CountPreparedBranches(dsn, true); }

// After the run: the start-up of a short run that only checks (and so prepares no branch of its
// own) ends what the stopped one left prepared; then the bank is whole and no branch is left.
void ExpectWholeAfterAnotherStart(const std::string& dsn) {
  ExpectCleanCheckOnlyStart(dsn);
  EXPECT_EQ(DriverBranches(dsn), 0);
}

// A run with keep_going that meets `fault` 8 s in, undone by `undo` after `hold`: it goes on,
// transfers resume within 15 s of the undo, and nothing is reported as inconsistent or stopped.
void RideThrough(const std::string& fault, const std::string& undo, std::chrono::seconds hold) {
  Server server;
  ASSERT_TRUE(server.Started());
  const std::string config = e2e::WriteTempFile(fault + ".toml", Config(true));
  ASSERT_EQ(Transfer("prepare", server.DSN(), config).status, 0);

  auto running = std::async(std::launch::async, [&] { return Transfer("run", server.DSN(), config, 40s + hold); });
  std::this_thread::sleep_for(8s);
  ASSERT_TRUE(server.Do(fault));
  std::this_thread::sleep_for(hold);
  ASSERT_TRUE(server.Do(undo));
  const auto resumed = TimeUntilTransfersResume(server.DSN(), 30s);
  e2e::Outcome run = running.get();

  ASSERT_TRUE(resumed.has_value()) << Tail(run.err);
  EXPECT_LT(*resumed, 15s) << Tail(run.err);
  std::cout << fault << " for " << hold.count() << " s: transfers resumed " << resumed->count() << " ms after "
            << undo << "\n" << e2e::Grep(run.err, "Failures ") << std::flush;
  EXPECT_TRUE(run.timedOut) << "the run ended by itself:\n" << Tail(run.err);
  EXPECT_EQ(run.err.find("Test failed."), std::string::npos) << e2e::Grep(run.err, "Test failed.") << Tail(run.err);
  EXPECT_EQ(run.err.find("Test stopped"), std::string::npos) << Tail(run.err);
  ExpectWholeAfterAnotherStart(server.DSN());
}

TEST(FaultsOnMariaDB, KeepGoingRidesThroughAKillAndRestart) { RideThrough("kill", "restart", 10s); }

TEST(FaultsOnMariaDB, KeepGoingRidesThroughAPause) { RideThrough("pause", "resume", 20s); }

// After a restart every session id of before may name a session of someone else: the settling of
// the run's branches whose commit the crash cut short must kill none of them. And a branch that the
// crash recovery brings back prepared holds its rows' locks until it is settled, which must happen
// within seconds, so that transfers go on. Without the binary log: with it, MariaDB 10.11 brings an
// acknowledged one-phase commit back prepared now and then (docs/findings.md;
// scripts/mariadb_xa_one_phase_crash.sh), which the run then rightly reports as a lost commit.
TEST(FaultsOnMariaDB, AfterARestartNoOtherSessionIsKilledAndBranchesThatCameBackAreSettled) {
  e2e::ScriptServer server(kSh, "transfer-e2e-fault", {"--server-option", "--skip-log-bin"});
  ASSERT_TRUE(server.Started());
  const std::string config = e2e::WriteTempFile(
      "restart.toml", e2e::MySqlBank(kAccounts) + "keep_going = true\nduration = \"40s\"\n" +
                          e2e::Sections({{"check_balance", 1}, {"transfer_one_phase", 3}, {"transfer_basic", 2}}));
  ASSERT_EQ(Transfer("prepare", server.DSN(), config).status, 0);
  auto running = std::async(std::launch::async, [&] { return Transfer("run", server.DSN(), config, 90s); });
  std::this_thread::sleep_for(8s);
  ASSERT_TRUE(server.Script("kill").status == 0);
  ASSERT_TRUE(server.Script("restart").status == 0);
  const auto back = Clock::now();
  // Sessions of another user at once: they take the low ids the driver's sessions had.
  const std::string socket = e2e::FirstLine(server.Script("socket").out);
  std::vector<std::future<e2e::Outcome>> sleepers;
  for (int i = 0; i < 4; i++) {
    sleepers.push_back(std::async(std::launch::async, [&] {
      return e2e::Run({"/usr/bin/env", "mariadb", "--no-defaults", "--protocol=socket", "--socket=" + socket, "-uroot",
                       "-e", "SELECT SLEEP(20)"},
                      e2e::Within(60s));
    }));
  }
  // What the crash recovery brought back prepared is settled within 10 s.
  const int64_t atFirstLook = DriverBranches(server.DSN());
  int64_t left = atFirstLook;
  while (left != 0 && Clock::now() - back < 10s) {
    std::this_thread::sleep_for(250ms);
    left = DriverBranches(server.DSN());
  }
  const auto resumed = TimeUntilTransfersResume(server.DSN(), 30s);
  for (auto& sleeper : sleepers) {
    const e2e::Outcome slept = sleeper.get();
    EXPECT_EQ(slept.status, 0) << "a session of another user was killed: " << slept.err;
  }
  e2e::Outcome run = running.get();
  std::cout << "branches of the driver prepared at the first look after the restart: " << atFirstLook
            << ", 10 s later: " << left << std::endl;
  EXPECT_EQ(left, 0);
  ASSERT_TRUE(resumed.has_value()) << Tail(run.err);
  EXPECT_EQ(run.err.find("Test failed."), std::string::npos) << Tail(run.err);
  EXPECT_EQ(run.status, 0) << Tail(run.err);
  ExpectWholeAfterAnotherStart(server.DSN());
}

// The bank's lock goes with its session, and a restart of the server ends every session: the run
// takes it again before its transfers go on, so a second run started after each of three restarts
// is refused, and the first run passes.
TEST(FaultsOnMariaDB, ASecondRunIsRefusedWhileTheFirstRidesThroughRestarts) {
  Server server;
  ASSERT_TRUE(server.Started());
  const std::string config =
      e2e::WriteTempFile("one-bank.toml", e2e::MySqlBank(kAccounts) + "keep_going = true\nduration = \"70s\"\n" +
                                              e2e::Sections({{"check_balance", 1}, {"transfer_simple", 2}}));
  ASSERT_EQ(Transfer("prepare", server.DSN(), config).status, 0);
  auto first = std::async(std::launch::async, [&] { return Transfer("run", server.DSN(), config, 150s); });
  std::this_thread::sleep_for(5s);
  for (int i = 1; i <= 3; i++) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(server.Do("kill"));
    ASSERT_TRUE(server.Do("restart"));
    // Once the first run holds its lock again: a second run that came before would rightly take
    // the bank, and the first would then end, status 3, rather than share it.
    const auto back = Clock::now();
    while (QueryInt(server.DSN(), "SELECT IS_USED_LOCK('transfer:test.accounts') IS NOT NULL") != 1 &&
           Clock::now() - back < 30s) {
      std::this_thread::sleep_for(100ms);
    }
    const e2e::Outcome second = Transfer("run", server.DSN(), config, 30s);
    EXPECT_EQ(second.status, 4) << Tail(second.err);
    EXPECT_NE(second.err.find("another run of this driver holds test.accounts"), std::string::npos)
        << Tail(second.err);
    std::this_thread::sleep_for(8s);
  }
  e2e::Outcome run = first.get();
  EXPECT_EQ(run.status, 0) << Tail(run.err);
  EXPECT_NE(run.err.find("Test passed"), std::string::npos) << Tail(run.err);
  EXPECT_EQ(e2e::Count(run.err, "The bank's lock is held again."), 3) << Tail(run.err);
}

// Plain transfers only: a copy killed while it applies XA transactions may come back without a
// branch it had prepared and stop at its XA COMMIT (the scenario below), which the run rightly
// reports; this case is about the log while the copy is merely down.
TEST(FaultsOnMariaDB, ADownstreamCopyDownForAMinuteKeepsTheLogSmall) {
  Server primary;
  ASSERT_TRUE(primary.Started());
  Server downstream(primary.Dir());
  ASSERT_TRUE(downstream.Started());
  const std::string config = e2e::WriteTempFile("downstream.toml", Config(true, downstream.DSN(), false));
  ASSERT_EQ(Transfer("prepare", primary.DSN(), config).status, 0);
  // A copy that has not caught up with the load would be reported as one that lost rows.
  for (int i = 0; i < 240 && QueryInt(downstream.DSN(), "SELECT COUNT(*) FROM accounts") != kAccounts; i++) {
    std::this_thread::sleep_for(250ms);
  }

  // Long enough for two report periods after the copy is back.
  auto running = std::async(std::launch::async, [&] { return Transfer("run", primary.DSN(), config, 110s); });
  std::this_thread::sleep_for(10s);
  ASSERT_TRUE(downstream.Do("kill"));
  const std::string down = LogTime(std::chrono::system_clock::now());
  std::this_thread::sleep_for(60s);
  const std::string up = LogTime(std::chrono::system_clock::now());
  ASSERT_TRUE(downstream.Do("restart"));
  e2e::Outcome run = running.get();

  EXPECT_TRUE(run.timedOut) << Tail(run.err);
  EXPECT_EQ(run.err.find("Test failed."), std::string::npos) << e2e::Grep(run.err, "Test failed.") << Tail(run.err);
  const int lines = LinesBetween(run.err, down, up);
  std::cout << "downstream down for 60 s: " << lines << " log lines in that minute\n"
            << e2e::Grep(run.err, "Failures ") << std::flush;
  EXPECT_LT(lines, 200) << Tail(run.err, 20000);
  EXPECT_GT(lines, 0) << "the window should hold the reports at least";
  EXPECT_NE(run.err.find("Failures check_cdc: unavailable "), std::string::npos) << Tail(run.err);
  // The comparison ran again once the copy was back.
  const size_t back = run.err.rfind("Failures check_cdc");
  ASSERT_NE(back, std::string::npos);
  EXPECT_NE(run.err.find("TPS check_cdc: ", back), std::string::npos);
  auto rates = e2e::NonZeroRates(run.err.substr(back));
  EXPECT_GE(rates["check_cdc"], 1) << Tail(run.err);
}

// A finding about the server, kept as a scenario: a binlog replica (GTID positions, the defaults
// otherwise) killed with -9 while it applies XA transfers may recover without a branch whose
// XA PREPARE it had applied and recorded, and then stops at that branch's XA COMMIT (1397
// XAER_NOTA) or meets it twice (1440 XAER_DUPID). The copy then no longer follows the primary, and
// the run says so. Not every kill shows it; a copy that survived them all skips the case.
TEST(FaultsOnMariaDB, ACopyKilledWhileApplyingXaTransfersMayStopApplyingAndTheRunSaysSo) {
  Server primary;
  ASSERT_TRUE(primary.Started());
  Server downstream(primary.Dir());
  ASSERT_TRUE(downstream.Started());
  std::string text = e2e::MySqlBank(kAccounts) + "keep_going = true\ngive_up_after = \"2m\"\n" +
                     e2e::Sections({{"transfer_basic", 6}, {"check_cdc", 1, "downstream_dsn = \"" + downstream.DSN() + "\"\n"}});
  const std::string config = e2e::WriteTempFile("xa-copy.toml", text);
  ASSERT_EQ(Transfer("prepare", primary.DSN(), config).status, 0);
  for (int i = 0; i < 240 && QueryInt(downstream.DSN(), "SELECT COUNT(*) FROM accounts") != kAccounts; i++) {
    std::this_thread::sleep_for(250ms);
  }

  auto running = std::async(std::launch::async, [&] { return Transfer("run", primary.DSN(), config, 75s); });
  for (int kill = 0; kill < 4 && running.wait_for(8s) != std::future_status::ready; kill++) {
    ASSERT_TRUE(downstream.Do("kill"));
    ASSERT_TRUE(downstream.Do("restart"));
  }
  e2e::Outcome run = running.get();
  if (run.timedOut) GTEST_SKIP() << "the copy came back whole from every kill this time";
  EXPECT_EQ(run.status, 1) << Tail(run.err);
  // Stopped at the branch, or stuck behind one it holds prepared that the primary ended.
  EXPECT_TRUE(std::regex_search(run.err, std::regex(R"(Test failed\. the downstream copy stopped applying the )"
                                                     R"(primary's changes: (error (1397 XAER_NOTA|1440 XAER_DUPID) )"
                                                     R"(at GTID |its applier has stood at ))")))
      << Tail(run.err);
  std::cout << e2e::Grep(run.err, "Test failed.") << std::flush;
}

TEST(FaultsOnMariaDB, WithoutKeepGoingAKilledServerEndsTheRunAsUnavailable) {
  Server server;
  ASSERT_TRUE(server.Started());
  const std::string config = e2e::WriteTempFile("strict.toml", Config(false));
  ASSERT_EQ(Transfer("prepare", server.DSN(), config).status, 0);

  auto running = std::async(std::launch::async, [&] { return Transfer("run", server.DSN(), config, 60s); });
  std::this_thread::sleep_for(6s);
  ASSERT_TRUE(server.Do("kill"));
  const auto killed = Clock::now();
  e2e::Outcome run = running.get();
  EXPECT_LT(Clock::now() - killed, 30s);
  EXPECT_FALSE(run.timedOut);
  EXPECT_EQ(run.status, 3);  // ended by a failure that is no inconsistency
  EXPECT_EQ(run.err.find("Test failed."), std::string::npos) << e2e::Grep(run.err, "Test failed.") << Tail(run.err);
  const size_t last = run.err.find(" Test stopped (");
  ASSERT_NE(last, std::string::npos) << Tail(run.err);
  const std::string line = run.err.substr(last, run.err.find('\n', last) - last);
  EXPECT_NE(line.find("unavailable"), std::string::npos) << line;
  EXPECT_NE(line.find("no inconsistency found"), std::string::npos) << line;
  EXPECT_NE(run.err.find("Failures in total "), std::string::npos) << Tail(run.err);
  ASSERT_TRUE(server.Do("restart"));
  ExpectWholeAfterAnotherStart(server.DSN());
}

}  // namespace
