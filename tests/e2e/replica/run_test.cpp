// `transfer run` against a MariaDB primary with a MariaDB replica fed by its binary log, the
// replica also serving as the downstream copy: a clean run passes while the replica lags, a
// balance changed on the replica alone, a transaction or event group it skipped and an applier
// stopped by an error end the run, and an applier stopped for a while is a warning.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "pkg/mysql/pool.h"
#include "tests/e2e/support/config_text.h"
#include "tests/e2e/support/output.h"
#include "tests/e2e/support/process.h"
#include "tests/e2e/support/script_server.h"
#include "tests/e2e/support/transfer_run.h"

using namespace std::chrono_literals;

namespace {

using e2e::Count;
using e2e::FirstLine;
using e2e::NonZeroRates;
using e2e::ReadFile;
using e2e::Tail;

const std::string kSh = TRANSFER_MARIADB_SH;

// A primary and its replica, each in its own folder, for one case.
class ReplicaPair : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/transfer-e2e-replica.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    p_.emplace(kSh, "transfer-e2e-replica", std::vector<std::string>{}, 180s);
    ASSERT_TRUE(p_->Started()) << p_->Log();
    r_.emplace(kSh, "transfer-e2e-replica", std::vector<std::string>{"--replica-of", p_->Dir()}, 180s);
    ASSERT_TRUE(r_->Started()) << r_->Log();
    primary_ = p_->DSN();
    replica_ = r_->DSN();
    // Its many accounts keep two transfers off one row, where MariaDB 10.11 may tear a snapshot.
    config_ = ReadFile(std::string(TRANSFER_EXAMPLES) + "/mysql_replica.toml");
    const std::string key = "downstream_dsn = \"\"";
    auto at = config_.find(key);
    ASSERT_NE(at, std::string::npos);
    config_.replace(at, key.size(), "downstream_dsn = \"" + replica_ + "\"");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(config_, m, std::regex(R"(\nrow_count = (\d+)\ninitial_balance = (\d+)\n)")));
    accounts_ = std::stoll(m[1]);
    total_ = accounts_ * std::stoll(m[2]);
  }
  void TearDown() override {
    r_.reset();
    p_.reset();
    if (root_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  e2e::Outcome Transfer(const std::string& command, std::chrono::milliseconds timeout, int killSignal) {
    // Holds the replica's password: kept in the test's private folder.
    const std::string path = root_ + "/" + command + ".toml";
    std::ofstream(path) << config_;
    return e2e::RunTransfer(command, path, {primary_, replica_}, timeout, killSignal);
  }

  // A run in which `fault` strikes 5 s in must end within `within` of it, with status 1 and
  // `failure` in its log. Returns the run's log.
  std::string ExpectFaultEndsTheRun(const std::function<void()>& fault, const std::regex& failure,
                                    std::chrono::seconds within = 30s) {
    EXPECT_EQ(Transfer("prepare", 120s, SIGKILL).status, 0);
    WaitForReplica();
    if (HasFailure()) return "";
    auto running = std::async(std::launch::async, [&] { return Transfer("run", within + 60s, SIGKILL); });
    std::this_thread::sleep_for(5s);
    fault();
    if (HasFatalFailure()) return "";
    auto ended = e2e::AwaitRun(running, within + 30s);
    if (!ended) {
      ADD_FAILURE() << "the run did not end\n" << Tail(running.get().err);
      return "";
    }
    EXPECT_LT(ended->after, within);
    EXPECT_EQ(ended->run.status, 1);
    EXPECT_TRUE(std::regex_search(ended->run.err, failure)) << Tail(ended->run.err);
    std::printf("the run ended %.1f s after the fault: %s\n",
                std::chrono::duration<double>(ended->after).count(),
                FirstLine(ended->run.err.substr(ended->run.err.rfind("Test failed."))).c_str());
    return ended->run.err;
  }

  // Runs `sql` as root on the replica (or the primary), over its private socket.
  static e2e::Outcome TryRoot(e2e::ScriptServer& server, const std::string& sql) {
    e2e::RunOptions root;
    root.timeout = 30s;
    const std::string socket = FirstLine(server.Script("socket").out);
    return e2e::Run(
        {"/usr/bin/env", "mariadb", "--no-defaults", "--protocol=socket", "--socket=" + socket, "-uroot", "-e", sql},
        root);
  }
  static void Root(e2e::ScriptServer& server, const std::string& sql) {
    const e2e::Outcome done = TryRoot(server, sql);
    ASSERT_EQ(done.status, 0) << sql << ": " << done.err;
  }

  // The replica starts empty-handed: wait until it has applied the prepared table, as a user
  // starts the run once the copy has the data.
  void WaitForReplica() {
    auto pool = mysql::Pool::Open(replica_);
    ASSERT_TRUE(pool);
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    int64_t sum = 0, count = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      sum = count = 0;
      (void)(*pool)->QueryRow(context::Context(), "SELECT COALESCE(SUM(balance), 0), COUNT(id) FROM accounts").Scan(sum, count);
      if (sum == total_ && count == accounts_) return;
      std::this_thread::sleep_for(100ms);
    }
    FAIL() << "the replica did not catch up: sum " << sum << ", rows " << count;
  }

  // The bank of the example's size, for a case's own choice of plugins.
  std::string Bank(const std::vector<e2e::Section>& plugins) const {
    return "row_count = " + std::to_string(accounts_) + "\ninitial_balance = " + std::to_string(total_ / accounts_) +
           "\nfor_mysql = true\n" + e2e::Sections(plugins);
  }

  // A row put in on the replica alone, then by the primary: the replica's applier stops on it
  // with error 1062.
  void StopTheApplierWithADuplicateRow() {
    Root(*p_, "CREATE TABLE test.in_the_way (id INT PRIMARY KEY)");
    // Once the replica has the table (it replaces one it had, in MariaDB's idempotent DDL mode).
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (TryRoot(*r_, "SET sql_log_bin = 0; INSERT INTO test.in_the_way VALUES (1)").status != 0) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the replica did not get the table";
      std::this_thread::sleep_for(200ms);
    }
    Root(*p_, "INSERT INTO test.in_the_way VALUES (1)");
  }

  std::string Password() const { return primary_.substr(primary_.find(':') + 1, primary_.find('@') - primary_.find(':') - 1); }

  std::optional<e2e::ScriptServer> p_, r_;
  std::string root_, primary_, replica_, config_;
  int64_t accounts_ = 0, total_ = 0;
};

TEST_F(ReplicaPair, ALaggingReplicaPassesEveryCheck) {
  ASSERT_EQ(Transfer("prepare", 120s, SIGKILL).status, 0);
  ASSERT_NO_FATAL_FAILURE(WaitForReplica());
  e2e::Outcome run = Transfer("run", 33s, SIGTERM);
  EXPECT_TRUE(run.timedOut) << Tail(run.err);
  EXPECT_EQ(run.err.find("Test failed."), std::string::npos) << Tail(run.err);
  auto rates = NonZeroRates(run.err);
  for (const char* name : {"check_balance", "transfer_basic", "transfer_simple",
                           "replica_read", "check_cdc", "show_status"}) {
    EXPECT_GE(rates[name], 2) << name << "\n" << Tail(run.err);
  }
  // MariaDB has none of the extended server's counters: one warning names the three, not one a
  // round, and the run goes on.
  EXPECT_EQ(Count(run.err, "\tStatus not found.\t{\"plugin\": \"show_status\""), 1) << Tail(run.err);
  const std::string named =
      "\"status\": \"Innodb_evicted_map_size, Innodb_prepared_map_size, Innodb_purge_trx_id_age\"";
  EXPECT_NE(run.err.find(named), std::string::npos) << Tail(run.err);
  EXPECT_EQ(run.err.find(Password()), std::string::npos) << "a password in the log";
}

TEST_F(ReplicaPair, ABalanceChangedOnTheReplicaOnlyEndsTheRun) {
  ExpectFaultEndsTheRun(
      [&] {
        auto pool = mysql::Pool::Open(replica_);
        ASSERT_TRUE(pool);
        // Replication keeps running; only the replica's copy of account 7 is changed.
        auto tampered = (*pool)->Exec(context::Context(), "UPDATE accounts SET balance = balance + 1 WHERE id = 7");
        ASSERT_TRUE(tampered) << tampered.error().Message();
      },
      std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[-+]\d{4} Test failed\. )"
                 R"([^\n]*(\[([a-z0-9]+, )?replica\]|\[check cdc\])Inconsistency Detected)"));
}

// The replica skips one transaction of the primary's: its total stays whole and its two rows stay a
// version behind for ever, so neither a total nor "compare where the versions agree" sees it.
// Read after the replica has applied the primary's snapshot position, those rows are behind.
TEST_F(ReplicaPair, ATransactionTheReplicaSkippedEndsTheRun) {
  // Only the replica read: the checks of the primary alone cannot see the replica's loss.
  config_ = Bank({{"transfer_simple", 2}, {"replica_read", 1}});
  ExpectFaultEndsTheRun(
      [&] { Root(*r_, "STOP SLAVE; SET GLOBAL sql_slave_skip_counter = 1; START SLAVE;"); },
      std::regex(R"(Test failed\. [^\n]*\[replica\]Inconsistency Detected: slave version is earlier than master)"));
}

// The replica's applier stops with an error (a row the primary inserts is there already, put in
// on the replica alone): the replica will not apply another change, and the run ends naming the
// error and where the replica stopped.
TEST_F(ReplicaPair, AReplicaWhoseApplierStopsWithAnErrorEndsTheRunNamingTheError) {
  // Light enough for the replica to keep up on a busy machine, so that it meets the row soon.
  config_ = Bank({{"transfer_basic", 1},
                  {"replica_read", 1},
                  {"check_cdc", 1, "downstream_dsn = \"" + replica_ + "\"\n"}});
  const std::string log = ExpectFaultEndsTheRun(
      [&] { StopTheApplierWithADuplicateRow(); },
      // The replica is also the downstream copy: either watch may ask it first.
      std::regex(R"(Test failed\. the (replica|downstream copy) stopped applying the primary's changes: error 1062 )"
                 R"(at GTID \d+-\d+-\d+: Error 'Duplicate entry)"));
  EXPECT_TRUE(std::regex_search(
      log, std::regex(R"(Diagnosis: the (replica|downstream copy) stopped applying the primary's changes: error 1062)")))
      << Tail(log);
}

// check_version alone on a plain MySQL replica reads versions once the replica has applied the
// primary's snapshot, and asks the replica whether it still applies: an applier stopped by an error
// ends the run, and every round it counts read.
TEST_F(ReplicaPair, CheckVersionAloneCatchesAnApplierStoppedByAnError) {
  config_ = Bank({{"transfer_simple", 1}, {"check_version", 1, "replica_dsn = \"" + replica_ + "\"\n"}});
  const std::string log = ExpectFaultEndsTheRun(
      [&] { StopTheApplierWithADuplicateRow(); },
      std::regex(R"(Test failed\. the replica stopped applying the primary's changes: error 1062 )"));
  std::smatch m;
  ASSERT_TRUE(std::regex_search(log, m, std::regex(R"(Summary check_version: rounds (\d+))"))) << Tail(log);
  const int64_t rounds = std::stoll(m[1]);
  EXPECT_GT(rounds, 0);
  // A round waits for the replica (a few milliseconds at least): nothing like the millions of empty
  // rounds a second of a check that read nothing.
  EXPECT_LT(rounds, 100000) << Tail(log);
}

// With XA, the group the replica skips is often an XA PREPARE or an XA COMMIT: the replica then
// stops at the commit of a branch it never prepared, or its applier waits for ever behind the
// branch it never committed; a skipped plain transaction leaves its rows behind. Each ends the run.
TEST_F(ReplicaPair, AnEventGroupTheReplicaSkipsUnderXaEndsTheRun) {
  const std::string log = ExpectFaultEndsTheRun(
      [&] { Root(*r_, "STOP SLAVE; SET GLOBAL sql_slave_skip_counter = 1; START SLAVE;"); },
      // The replica is also the downstream copy: either watch may find the stopped applier first.
      std::regex(R"(Test failed\. (the (replica|downstream copy) stopped applying the primary's changes|)"
                 R"(\[replica\]Inconsistency Detected|\[check cdc\]Inconsistency Detected))"),
      60s);
  EXPECT_NE(log.find("Diagnosis: "), std::string::npos) << Tail(log);
}

// An operator stops the replica's applier for 30 s: the replica only lags. The run warns with the
// lag, prints it every report period, and passes.
TEST_F(ReplicaPair, AnApplierStoppedForThirtySecondsIsALagWarningAndNoFailure) {
  ASSERT_EQ(Transfer("prepare", 120s, SIGKILL).status, 0);
  ASSERT_NO_FATAL_FAILURE(WaitForReplica());
  auto running = std::async(std::launch::async, [&] { return Transfer("run", 60s, SIGTERM); });
  std::this_thread::sleep_for(5s);
  Root(*r_, "STOP SLAVE SQL_THREAD");
  std::this_thread::sleep_for(30s);
  Root(*r_, "START SLAVE SQL_THREAD");
  const e2e::Outcome run = running.get();
  EXPECT_TRUE(run.timedOut) << Tail(run.err);
  EXPECT_EQ(run.err.find("Test failed."), std::string::npos) << Tail(run.err);
  EXPECT_NE(run.err.find("Test passed"), std::string::npos) << Tail(run.err);
  EXPECT_GE(Count(run.err, "The copy is behind the primary."), 1) << Tail(run.err);
  EXPECT_NE(run.err.find("\"why\": \"its applier (SQL thread) is stopped without an error\""), std::string::npos)
      << Tail(run.err);
  EXPECT_TRUE(std::regex_search(run.err, std::regex(R"(Lag replica: stopped for \d+s, at GTID \d+-\d+-\d+)")))
      << Tail(run.err);
  // Applying again, though it may take a while to catch up on a busy machine.
  const size_t stopped = run.err.rfind("Lag replica: stopped for");
  ASSERT_NE(stopped, std::string::npos);
  EXPECT_TRUE(std::regex_search(run.err.substr(stopped), std::regex(R"(Lag replica: \d+s, at GTID )")))
      << Tail(run.err);
}

}  // namespace
