// How a command ends on a real MariaDB, by its last line and exit status: a SIGTERM during prepare,
// a SIGHUP during a run, a run whose transfers never commit, and a report file or metrics address
// that cannot be used.
#include <gtest/gtest.h>

#include <signal.h>

#include <future>
#include <regex>
#include <string>

#include "pkg/mysql/pool.h"
#include "pkg/scope/exit.h"
#include "tests/e2e/support/config_text.h"
#include "tests/e2e/support/listener.h"
#include "tests/e2e/support/output.h"
#include "tests/e2e/support/process.h"
#include "tests/e2e/support/transfer_run.h"
#include "tests/support/mariadb_server.h"

using namespace std::chrono_literals;

namespace {

using e2e::LastLine;
using Clock = std::chrono::steady_clock;
using e2e::Tail;

e2e::Outcome Transfer(const std::string& command, const std::string& config, std::chrono::milliseconds timeout = 60s,
                      int killSignal = SIGKILL) {
  return e2e::RunTransfer(command, config, {testsupport::ServerDSN()}, timeout, killSignal);
}

int64_t Accounts() {
  auto pool = mysql::Pool::Open(testsupport::ServerDSN());
  int64_t n = -1;
  if (pool) (void)(*pool)->QueryRow(context::Context(), "SELECT COUNT(*) FROM accounts").Scan(n);
  return n;
}

// Many accounts: MariaDB 10.11's torn snapshots (docs/findings.md) need contention on a row.
std::string Config(const std::string& extra) {
  return extra + e2e::MySqlBank(10000) + e2e::Sections({{"check_balance", 2}, {"transfer_simple", 2}});
}

TEST(OutcomeOnMariaDB, SigtermDuringPrepareCancelsItAndSaysTheTablesAreNotReady) {
  // A million rows take several seconds to load: the signal comes in the middle of it.
  const std::string config = e2e::WriteTempFile("prepare_stop.toml", e2e::MySqlBank(1000000));
  const auto start = Clock::now();
  const e2e::Outcome prepare = Transfer("prepare", config, 2s, SIGTERM);
  EXPECT_TRUE(prepare.timedOut) << "prepare ended before the signal: " << Tail(prepare.err);
  EXPECT_LT(Clock::now() - start, 2s + 3s) << "the load was not cancelled";
  EXPECT_EQ(prepare.status, 3) << Tail(prepare.err);
  EXPECT_NE(prepare.out.find("CREATE TABLE accounts"), std::string::npos) << "the signal came before the load";
  EXPECT_NE(prepare.err.find("Stop signal received: ending prepare"), std::string::npos) << Tail(prepare.err);
  EXPECT_TRUE(LastLine(prepare.err).ends_with(" Prepare stopped by signal: the tables are not ready; run prepare again."))
      << LastLine(prepare.err);
  // The load is one transaction: nothing of it stays.
  EXPECT_EQ(Accounts(), 0);
}

TEST(OutcomeOnMariaDB, SighupStopsARunInOrderWithItsSummary) {
  const std::string config = e2e::WriteTempFile("sighup.toml", Config(""));
  ASSERT_EQ(Transfer("prepare", config).status, 0);
  const auto timeout = 6s;
  const auto start = Clock::now();
  const e2e::Outcome run = Transfer("run", config, timeout, SIGHUP);
  EXPECT_TRUE(run.timedOut);
  EXPECT_LT(Clock::now() - start - timeout, 2s);
  EXPECT_EQ(run.status, 0) << Tail(run.err);
  for (const char* line : {"Stop signal received: finishing the rounds in flight", ", stopped by signal",
                           "Summary transfers: committed ", "Verdict: no inconsistency found in "}) {
    EXPECT_NE(run.err.find(line), std::string::npos) << line << "\n" << Tail(run.err);
  }
  EXPECT_NE(LastLine(run.err).find(" Test passed: no inconsistency found in "), std::string::npos)
      << LastLine(run.err);
}

// Every account locked from outside and lock waits of one second: each transfer round is aborted
// and, with keep_going, tried again, while the checks read on. Nothing moved, so nothing was shown.
TEST(OutcomeOnMariaDB, ARunWhoseTransfersNeverCommitIsNoPass) {
  const std::string config =
      e2e::WriteTempFile("never_commit.toml", Config("keep_going = true\nduration = \"6s\"\n"));
  ASSERT_EQ(Transfer("prepare", config).status, 0);

  const context::Context ctx;
  auto pool = mysql::Pool::Open(testsupport::RootDSN());  // a server setting: root's
  ASSERT_TRUE(pool);
  auto admin = (*pool)->Get(ctx);
  ASSERT_TRUE(admin) << admin.error().Message();
  int64_t waitBefore = 0;
  ASSERT_FALSE(admin->QueryRow(ctx, "SELECT @@GLOBAL.innodb_lock_wait_timeout").Scan(waitBefore));
  // Sessions opened from now on wait one second for a row lock; the run's are all opened later.
  ASSERT_TRUE(admin->Exec(ctx, "SET GLOBAL innodb_lock_wait_timeout = 1"));
  scope::Exit restore([&] {
    (void)admin->Exec(ctx, "ROLLBACK");
    (void)admin->Exec(ctx, "SET GLOBAL innodb_lock_wait_timeout = " + std::to_string(waitBefore));
  });
  auto holder = (*pool)->Get(ctx);
  ASSERT_TRUE(holder) << holder.error().Message();
  ASSERT_TRUE(holder->Exec(ctx, "START TRANSACTION"));
  {
    auto locked = holder->Query(ctx, "SELECT id FROM accounts FOR UPDATE");
    ASSERT_TRUE(locked) << locked.error().Message();
    int rows = 0;
    while (locked->Next()) rows++;
    ASSERT_FALSE(locked->Err());
    ASSERT_EQ(rows, 10000);
  }

  const e2e::Outcome run = Transfer("run", config, 60s);
  (void)holder->Exec(ctx, "ROLLBACK");

  EXPECT_FALSE(run.timedOut);
  EXPECT_EQ(run.status, 3) << Tail(run.err);
  EXPECT_TRUE(std::regex_search(run.err, std::regex(R"(Summary transfers: committed 0, aborted [1-9]\d*, unavailable 0, indeterminate 0, error 0, inconsistency 0; full reads checked [1-9])")))
      << Tail(run.err);
  EXPECT_TRUE(std::regex_search(LastLine(run.err),
                                std::regex(R"( Test stopped \(nothing was checked: no transfer round committed in 6\.\d+s\)\.$)")))
      << LastLine(run.err);
  EXPECT_EQ(run.err.find("Test passed"), std::string::npos) << Tail(run.err);
}

TEST(OutcomeOnMariaDB, AReportFileOrMetricsAddressThatCannotBeUsedIsAStartThatFailed) {
  e2e::SilentListener taken;  // a metrics address that cannot be bound
  ASSERT_NE(taken.Port(), 0);
  const std::string prepared = e2e::WriteTempFile("unusable.toml", Config(""));
  ASSERT_EQ(Transfer("prepare", prepared).status, 0);
  for (const std::string& extra : {std::string("report_file = \"/nonexistent-transfer-e2e/run.json\"\n"),
                                   "metrics_addr = \"127.0.0.1:" + std::to_string(taken.Port()) + "\"\n"}) {
    SCOPED_TRACE(extra);
    const e2e::Outcome run = Transfer("run", e2e::WriteTempFile("unusable.toml", Config(extra)), 60s);
    EXPECT_EQ(run.status, 4) << Tail(run.err);
    EXPECT_EQ(run.err.find("App start"), std::string::npos) << "no plugin may start: " << Tail(run.err);
    // Found before the first statement: the recovery of leftover branches would already change the server.
    EXPECT_EQ(run.err.find("Recover all hanging XA transactions"), std::string::npos) << Tail(run.err);
    EXPECT_EQ(run.err.find("Test "), std::string::npos) << Tail(run.err);
  }
}

}  // namespace
