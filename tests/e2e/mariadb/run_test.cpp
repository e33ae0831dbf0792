// `transfer prepare` and `transfer run` against a real MariaDB: a clean run, a run that meets an
// inconsistency made from outside, a run after a killed one, a run whose server goes away, and
// start-up failures.
#include <gtest/gtest.h>

#include <signal.h>

#include <future>
#include <regex>
#include <string>

#include "tests/support/mariadb_server.h"
#include "pkg/mysql/pool.h"
#include "tests/e2e/support/config_text.h"
#include "tests/e2e/support/output.h"
#include "tests/e2e/support/process.h"
#include "tests/e2e/support/script_server.h"
#include "tests/e2e/support/transfer_run.h"

using namespace std::chrono_literals;

namespace {

using e2e::NonZeroRates;
using e2e::Tail;

// MariaDB 10.11 now and then hands out a torn snapshot when two transfers contend for one row (see
// docs/findings.md); with this many accounts that contention, and so a false alarm, is rare.
constexpr int64_t kAccounts = 10000;
constexpr int64_t kTotal = kAccounts * 1000;

const std::string kConfig =
    e2e::MySqlBank(kAccounts) + e2e::Sections({{"check_balance", 2},
                                               {"read_snapshot", 1},
                                               {"read_long", 1, "interval = \"1s\"\ntotal = \"4s\"\n"},
                                               {"transfer_basic", 3},
                                               {"transfer_one_phase", 2},
                                               {"transfer_simple", 2}});

e2e::Outcome Transfer(const std::string& command, const std::string& dsn, const std::string& config,
                      std::chrono::milliseconds timeout = 60s, int killSignal = SIGKILL) {
  return e2e::RunTransfer(command, config, {dsn}, timeout, killSignal);
}

int64_t Total(const std::string& dsn) {
  auto pool = mysql::Pool::Open(dsn);
  int64_t sum = -1;
  if (pool) (void)(*pool)->QueryRow(context::Context(), "SELECT SUM(balance) FROM accounts").Scan(sum);
  return sum;
}

TEST(RunOnMariaDB, CleanRunKeepsTheTotal) {
  const std::string dsn = testsupport::ServerDSN();
  const std::string config = e2e::WriteTempFile("clean.toml", kConfig);
  e2e::Outcome prepared = Transfer("prepare", dsn, config);
  ASSERT_EQ(prepared.status, 0) << prepared.err;
  EXPECT_NE(prepared.err.find("Table and data prepared"), std::string::npos);

  e2e::Outcome run = Transfer("run", dsn, config, 32s, SIGTERM);
  EXPECT_TRUE(run.timedOut) << run.err.substr(0, 4000);
  EXPECT_EQ(run.err.find("Test failed."), std::string::npos) << run.err.substr(0, 4000);
  auto rates = NonZeroRates(run.err);
  for (const char* name : {"check_balance", "read_long", "read_snapshot", "transfer_basic", "transfer_one_phase",
                           "transfer_simple"}) {
    EXPECT_GE(rates[name], 2) << name << "\n" << run.err.substr(0, 4000);
  }
  EXPECT_EQ(Total(dsn), kTotal);
}

TEST(RunOnMariaDB, AnUpdateFromOutsideEndsTheRun) {
  const std::string dsn = testsupport::ServerDSN();
  const std::string config = e2e::WriteTempFile("tampered.toml", kConfig);
  ASSERT_EQ(Transfer("prepare", dsn, config).status, 0);

  auto running = std::async(std::launch::async, [&] { return Transfer("run", dsn, config, 60s); });
  std::this_thread::sleep_for(5s);
  auto pool = mysql::Pool::Open(dsn);
  ASSERT_TRUE(pool);
  auto tampered = (*pool)->Exec(context::Context(), "UPDATE accounts SET balance = balance + 1 WHERE id = 7");
  ASSERT_TRUE(tampered) << tampered.error().Message();
  auto ended = e2e::AwaitRun(running, 40s);
  ASSERT_TRUE(ended) << "the run did not end";
  const e2e::Outcome& run = ended->run;
  EXPECT_LT(ended->after, 15s);
  EXPECT_EQ(run.status, 1);
  std::smatch m;
  EXPECT_TRUE(std::regex_search(run.err, m, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[-+]\d{4} Test failed\. .*Inconsistency Detected!\n0: )")))
      << Tail(run.err);
  const std::string figures = ", expect: " + std::to_string(kTotal) + ", actual: " + std::to_string(kTotal + 1);
  EXPECT_NE(run.err.find(figures), std::string::npos);
}

TEST(RunOnMariaDB, BranchesOfAKilledRunAreEndedAndOtherApplicationsKept) {
  const std::string dsn = testsupport::ServerDSN();
  // No for_mysql: leftovers stall any server that keeps prepared branches.
  // Many accounts: same-row write contention makes MariaDB 10.11 tear snapshots (see docs/findings.md).
  const std::string config = e2e::WriteTempFile("leftover.toml", R"(row_count = 10000
initial_balance = 1000

[check_balance]
enabled = true
threads = 1

[transfer_basic]
enabled = true
threads = 2
)");
  ASSERT_EQ(Transfer("prepare", dsn, config).status, 0);
  auto pool = mysql::Pool::Open(dsn);
  ASSERT_TRUE(pool);
  context::Context ctx;
  auto must = [&](mysql::Executor& on, const std::string& statement) {
    auto r = on.Exec(ctx, statement);
    ASSERT_TRUE(r) << statement << ": " << r.error().Message();
  };
  must(**pool, "DROP TABLE IF EXISTS app_orders");
  must(**pool, "CREATE TABLE app_orders (id INT PRIMARY KEY)");
  for (auto [xid, statement] : {std::pair{"'XID_64','0'", "UPDATE accounts SET balance = balance - 1 WHERE id = 3"},
                                std::pair{"'app1'", "INSERT INTO app_orders VALUES (1)"}}) {
    auto conn = (*pool)->Get(ctx);
    ASSERT_TRUE(conn);
    must(*conn, std::string("XA START ") + xid);
    must(*conn, statement);
    must(*conn, std::string("XA END ") + xid);
    must(*conn, std::string("XA PREPARE ") + xid);
  }
  (*pool)->Close();

  e2e::Outcome run = Transfer("run", dsn, config, 12s, SIGTERM);
  EXPECT_TRUE(run.timedOut) << Tail(run.err);
  EXPECT_EQ(run.err.find("Test failed."), std::string::npos) << Tail(run.err);
  EXPECT_NE(run.err.find("Prepared XA branches of other applications left alone.\t{\"branches\": \"'app1','',1\"}"),
            std::string::npos)
      << Tail(run.err);

  auto after = mysql::Pool::Open(dsn);
  ASSERT_TRUE(after);
  auto rows = (*after)->Query(ctx, "XA RECOVER");
  ASSERT_TRUE(rows);
  std::vector<std::string> listed;
  while (rows->Next()) {
    int64_t format = 0, g = 0, b = 0;
    std::string data;
    ASSERT_FALSE(rows->Scan(format, g, b, data));
    // The run was killed, not stopped: branches of its own may be left too, for the next start.
    if (data == "app1" || data.starts_with("XID_64")) listed.push_back(data);
  }
  EXPECT_EQ(listed, std::vector<std::string>{"app1"}) << "the leftover XID_64 ends, app1 stays";
  must(**after, "XA COMMIT 'app1'");
  int64_t kept = 0;
  EXPECT_FALSE((*after)->QueryRow(ctx, "SELECT COUNT(*) FROM app_orders").Scan(kept));
  EXPECT_EQ(kept, 1);
  must(**after, "DROP TABLE app_orders");
  // What the killed run left prepared is not visible to this read, and the next start ends it.
  EXPECT_EQ(Total(dsn), 10000 * 1000);
}

TEST(RunOnMariaDB, AServerThatGoesAwayEndsTheRun) {
  e2e::ScriptServer server(TRANSFER_MARIADB_SH, "transfer-e2e-stop");
  ASSERT_TRUE(server.Started()) << server.Log();
  const std::string config = e2e::WriteTempFile("stopped.toml", kConfig);
  ASSERT_EQ(Transfer("prepare", server.DSN(), config).status, 0);

  auto running = std::async(std::launch::async, [&] { return Transfer("run", server.DSN(), config, 90s); });
  std::this_thread::sleep_for(5s);
  ASSERT_EQ(server.Script("stop").status, 0);
  auto ended = e2e::AwaitRun(running, 60s);
  ASSERT_TRUE(ended) << "the run did not end";
  const e2e::Outcome& run = ended->run;
  EXPECT_LT(ended->after, 30s);
  EXPECT_EQ(run.status, 3);  // ended by a failure that is no inconsistency
  // A server that went away is no inconsistency.
  EXPECT_EQ(run.err.find("Test failed."), std::string::npos) << Tail(run.err);
  // Unavailable, or aborted when a session was killed by the shutdown first.
  EXPECT_NE(run.err.find(" Test stopped ("), std::string::npos) << Tail(run.err);
}

// prepare drops only what the driver made: an application's own `accounts` survives, named in the
// refusal with the ways on.
TEST(RunOnMariaDB, AnApplicationsAccountsTableSurvivesPrepare) {
  const std::string dsn = testsupport::ServerDSN();
  auto pool = mysql::Pool::Open(dsn);
  ASSERT_TRUE(pool);
  const context::Context ctx;
  for (const char* statement : {"DROP TABLE IF EXISTS accounts",
                                "CREATE TABLE accounts (id INT PRIMARY KEY, owner VARCHAR(40), iban VARCHAR(34))",
                                "INSERT INTO accounts VALUES (1, 'ada', 'DE89 3704 0044 0532 0130 00')"}) {
    ASSERT_TRUE((*pool)->Exec(ctx, statement)) << statement;
  }
  const std::string config = e2e::WriteTempFile("foreign.toml", e2e::MySqlBank(100));
  e2e::Outcome refused = Transfer("prepare", dsn, config);
  EXPECT_EQ(refused.status, 4) << refused.err;
  EXPECT_TRUE(std::regex_search(e2e::LastLine(refused.err),
                                std::regex(R"(Prepare failed\. the table \w+\.accounts was not made by this driver)")))
      << e2e::LastLine(refused.err);
  EXPECT_NE(e2e::LastLine(refused.err).find("prepare_drops_foreign_tables = true"), std::string::npos);
  EXPECT_EQ(refused.out.find("DROP TABLE"), std::string::npos) << refused.out;
  std::string owner;
  ASSERT_FALSE((*pool)->QueryRow(ctx, "SELECT owner FROM accounts WHERE id = 1").Scan(owner));
  EXPECT_EQ(owner, "ada");

  // Said so in the configuration, it is dropped, and the bank is made in its place.
  const std::string allowed =
      e2e::WriteTempFile("foreign_allowed.toml", "prepare_drops_foreign_tables = true\n" + e2e::MySqlBank(100));
  e2e::Outcome prepared = Transfer("prepare", dsn, allowed);
  EXPECT_EQ(prepared.status, 0) << prepared.err;
  EXPECT_EQ(Total(dsn), 100 * 1000);
}

TEST(RunOnMariaDB, PrepareFailsClearlyWhenTheServerCannotBeUsed) {
  const std::string config = e2e::WriteTempFile("mysql.toml", "for_mysql = true\n");
  // Nothing listens on port 1.
  auto start = std::chrono::steady_clock::now();
  e2e::Outcome down = Transfer("prepare", "u:pw-unreachable@tcp(127.0.0.1:1)/test?timeout=2s", config);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_EQ(down.status, 4);  // a start that failed
  // At its first statement, the bank's lock, and in one line: no warning with a stack trace first.
  EXPECT_EQ(down.err.find("\tWARN\t"), std::string::npos) << down.err;
  EXPECT_NE(down.err.find(" Connect failed. node 127.0.0.1:1: client error 2002: "), std::string::npos) << down.err;
  EXPECT_EQ(down.err.find("pw-unreachable"), std::string::npos);

  std::string dsn = testsupport::DSNWithPassword("wrong-Secret-42");
  e2e::Outcome refused = Transfer("prepare", dsn, config);
  EXPECT_EQ(refused.status, 4);
  EXPECT_NE(refused.err.find("Access denied"), std::string::npos) << refused.err;
  EXPECT_EQ(refused.err.find("wrong-Secret-42"), std::string::npos) << refused.err;
  EXPECT_EQ(refused.out.find("wrong-Secret-42"), std::string::npos);
}

}  // namespace
