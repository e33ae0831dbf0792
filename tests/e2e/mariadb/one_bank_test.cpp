// What a driver leaves to others on a real MariaDB: a second run or a prepare on a bank that a run
// holds is refused at once and the first run passes; the server's global isolation level is never
// changed, and the one the configuration names is the one the driver's own sessions run at.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include "pkg/mysql/pool.h"
#include "pkg/scope/exit.h"
#include "tests/e2e/support/config_text.h"
#include "tests/e2e/support/output.h"
#include "tests/e2e/support/process.h"
#include "tests/e2e/support/transfer_run.h"
#include "tests/support/mariadb_server.h"

using namespace std::chrono_literals;

namespace {

using e2e::LastLine;
using Clock = std::chrono::steady_clock;
using e2e::Tail;

e2e::Outcome Transfer(const std::string& command, const std::string& config, std::chrono::milliseconds timeout = 60s) {
  return e2e::RunTransfer(command, config, {testsupport::ServerDSN()}, timeout);
}

// A session of the test's own on the server.
// Root, since a case sets the server's isolation level.
struct Admin {
  context::Context ctx;
  std::shared_ptr<mysql::Pool> pool = *mysql::Pool::Open(testsupport::RootDSN());
  mysql::PooledConn conn = *pool->Get(ctx);

  std::string Text(const std::string& query) {
    std::string out;
    EXPECT_FALSE(conn.QueryRow(ctx, query).Scan(out)) << query;
    return out;
  }
  int64_t Int(const std::string& query) {
    int64_t out = -1;
    EXPECT_FALSE(conn.QueryRow(ctx, query).Scan(out)) << query;
    return out;
  }
};

// Many accounts: MariaDB 10.11's torn snapshots (docs/findings.md) need contention on a row. XA and plain
// transfers, so that the first run has branches to leave behind if it were disturbed.
std::string Bank(const std::string& extra) {
  return extra + e2e::MySqlBank(10000) +
         e2e::Sections({{"check_balance", 2}, {"transfer_basic", 2}, {"transfer_simple", 2}});
}

TEST(OneBankOnMariaDB, ASecondRunAndAPrepareAreRefusedAtOnceAndTheFirstRunPasses) {
  const std::string config = e2e::WriteTempFile("one_bank.toml", Bank("duration = \"15s\"\n"));
  ASSERT_EQ(Transfer("prepare", config).status, 0);

  auto first = std::async(std::launch::async, [&] { return Transfer("run", config, 90s); });
  std::this_thread::sleep_for(4s);  // past its start-up: the first run is moving money
  const std::regex refusal(
      R"(another run of this driver holds test\.accounts \(session \d+ on 127\.0\.0\.1:\d+, since \d\d:\d\d:\d\d, client [^;]+; server lock "transfer:test\.accounts"\): one run per bank at a time$)");
  for (const std::string command : {"run", "prepare"}) {
    SCOPED_TRACE(command);
    const auto start = Clock::now();
    const e2e::Outcome second = Transfer(command, config, 30s);
    EXPECT_LT(Clock::now() - start, 5s) << "refused at once, not after a wait";
    EXPECT_EQ(second.status, 4) << Tail(second.err);
    EXPECT_TRUE(std::regex_search(LastLine(second.err), refusal)) << LastLine(second.err);
    // Nothing was sent before the refusal: no recovery, no drop.
    EXPECT_EQ(second.err.find("Recover all hanging XA transactions"), std::string::npos) << Tail(second.err);
    EXPECT_EQ(second.out.find("DROP TABLE"), std::string::npos) << second.out;
  }

  const std::optional<e2e::Ended> ended = e2e::AwaitRun(first, 90s);
  ASSERT_TRUE(ended) << "the first run did not end";
  EXPECT_EQ(ended->run.status, 0) << Tail(ended->run.err);
  EXPECT_NE(LastLine(ended->run.err).find(" Test passed: no inconsistency found in "), std::string::npos)
      << Tail(ended->run.err);

  Admin admin;
  EXPECT_EQ(admin.Int("SELECT COUNT(*) FROM accounts"), 10000);
  EXPECT_EQ(admin.Int("SELECT SUM(balance) FROM accounts"), 10000 * 1000);
  int branches = 0;
  auto listed = admin.conn.Query(admin.ctx, "XA RECOVER");
  ASSERT_TRUE(listed) << listed.error().Message();
  while (listed->Next()) branches++;
  EXPECT_EQ(branches, 0) << "the first run left branches prepared";
  // Released with the run: the next one takes the bank.
  EXPECT_EQ(admin.Int("SELECT IS_FREE_LOCK('transfer:test.accounts')"), 1);
}

// The driver sets the isolation level of its own sessions, never the server's: a server set to
// READ-COMMITTED stays so after prepare and run, the driver's sessions run at REPEATABLE READ by
// default and at READ COMMITTED when the configuration says so.
TEST(OneBankOnMariaDB, TheIsolationLevelIsSetPerSessionAndTheServersIsLeftAlone) {
  Admin admin;
  const std::string before = admin.Text("SELECT @@GLOBAL.tx_isolation");
  ASSERT_TRUE(admin.conn.Exec(admin.ctx, "SET GLOBAL TRANSACTION ISOLATION LEVEL READ COMMITTED"));
  scope::Exit restore([&] {
    (void)admin.conn.Exec(admin.ctx, "SET GLOBAL tx_isolation = '" + before + "'");
  });

  struct Case {
    std::string isolation;  // the key's value; empty: not written
    std::string sessions;   // what information_schema.innodb_trx shows for the driver's transactions
  };
  const Case cases[] = {{"", "REPEATABLE READ"}, {"read-committed", "READ COMMITTED"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.isolation.empty() ? "default" : c.isolation);
    const std::string extra =
        (c.isolation.empty() ? "" : "isolation = \"" + c.isolation + "\"\n") + "duration = \"6s\"\n";
    const std::string config = e2e::WriteTempFile("isolation.toml", Bank(extra));
    const e2e::Outcome prepare = Transfer("prepare", config);
    ASSERT_EQ(prepare.status, 0) << Tail(prepare.err);
    EXPECT_NE(prepare.out.find("isolation = \"" + (c.isolation.empty() ? "repeatable-read" : c.isolation) + "\""),
              std::string::npos)
        << "echoed";
    EXPECT_EQ(admin.Text("SELECT @@GLOBAL.tx_isolation"), "READ-COMMITTED");

    auto run = std::async(std::launch::async, [&] { return Transfer("run", config, 60s); });
    std::set<std::string> seen;
    int samples = 0;
    const auto until = Clock::now() + 5s;
    while (Clock::now() < until) {
      auto rows = admin.conn.Query(admin.ctx,
                                   "SELECT trx_isolation_level FROM information_schema.innodb_trx WHERE "
                                   "trx_mysql_thread_id <> CONNECTION_ID()");
      ASSERT_TRUE(rows) << rows.error().Message();
      while (rows->Next()) {
        std::string level;
        ASSERT_FALSE(rows->Scan(level));
        seen.insert(level);
      }
      ASSERT_FALSE(rows->Err()) << rows->Err().Message();
      samples++;
      // The server refreshes the listing only once nobody has read it for 100 ms.
      std::this_thread::sleep_for(150ms);
    }
    const std::optional<e2e::Ended> ended = e2e::AwaitRun(run, 60s);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->run.status, 0) << Tail(ended->run.err);
    EXPECT_EQ(seen, std::set<std::string>{c.sessions})
        << "the driver's transactions, sampled " << samples << " times during its run: " << Tail(ended->run.err);
    EXPECT_EQ(admin.Text("SELECT @@GLOBAL.tx_isolation"), "READ-COMMITTED");
  }
}

// A report file that would replace something that is no regular file, and an unusable metrics
// address, stop the start before any statement reaches the server.
TEST(OneBankOnMariaDB, AReportPathThatIsNoRegularFileIsRefusedBeforeAnyStatement) {
  const std::string prepared = e2e::WriteTempFile("report_path.toml", Bank(""));
  ASSERT_EQ(Transfer("prepare", prepared).status, 0);
  const std::string link = e2e::WriteTempFile("report_target.json", "kept\n") + ".link";
  ::unlink(link.c_str());
  ASSERT_EQ(::symlink((link.substr(0, link.size() - 5)).c_str(), link.c_str()), 0);
  struct stat null {};
  ASSERT_EQ(::stat("/dev/null", &null), 0);
  for (const std::string& path : {std::string("/dev/null"), link}) {
    SCOPED_TRACE(path);
    const e2e::Outcome run =
        Transfer("run", e2e::WriteTempFile("report_path.toml", Bank("report_file = \"" + path + "\"\n")));
    EXPECT_EQ(run.status, 4) << Tail(run.err);
    EXPECT_NE(LastLine(run.err).find("report_file " + path + ": "), std::string::npos) << LastLine(run.err);
    EXPECT_EQ(run.err.find("Recover all hanging XA transactions"), std::string::npos) << Tail(run.err);
  }
  struct stat after {};
  ASSERT_EQ(::stat("/dev/null", &after), 0);
  EXPECT_TRUE(S_ISCHR(after.st_mode));
  EXPECT_EQ(after.st_rdev, null.st_rdev);
  struct stat linked {};
  ASSERT_EQ(::lstat(link.c_str(), &linked), 0);
  EXPECT_TRUE(S_ISLNK(linked.st_mode));
}

}  // namespace
