// What a server that lost data, or a table a run can no longer read, makes of the verdict: rows gone
// or balances no transfer leaves are an inconsistency naming the accounts; a statement the server
// refuses for good ends the run as an error, never as a pass.
#include <gtest/gtest.h>

#include <signal.h>

#include <future>
#include <string>
#include <vector>

#include "pkg/mysql/pool.h"
#include "tests/e2e/support/config_text.h"
#include "tests/e2e/support/output.h"
#include "tests/e2e/support/process.h"
#include "tests/e2e/support/transfer_run.h"
#include "tests/support/mariadb_server.h"

using namespace std::chrono_literals;

namespace {

// Many accounts: MariaDB 10.11 tears snapshots under hot-row contention (docs/findings.md).
constexpr int64_t kAccounts = 10000;

struct Case {
  std::string name;
  std::vector<e2e::Section> plugins;
  std::vector<std::string> outside;  // statements sent 3 s into the run
  int status;
  std::vector<std::string> lines;  // each must be in the output
};

TEST(VerdictOnMariaDB, WhatTheServerLostOrRefusesEndsTheRun) {
  const std::string dsn = testsupport::ServerDSN();
  const std::vector<e2e::Section> bank = {{"transfer_simple", 2}, {"check_balance", 1}};
  const Case cases[] = {
      {"rows deleted",
       bank,
       {"DELETE FROM accounts WHERE id % 2 = 0"},
       1,
       {"Test failed.", "[lost rows]Inconsistency Detected: "}},
      {"a balance set to NULL",
       bank,
       {"ALTER TABLE accounts MODIFY balance INT NULL", "UPDATE accounts SET balance = NULL WHERE id = 11"},
       1,
       {"Test failed.", "account 11 holds NULL as its balance"}},
      // Nothing was lost: the values are the same numbers, in a table that is no longer the bank's.
      {"the balance column changed to DECIMAL",
       bank,
       {"ALTER TABLE accounts MODIFY balance DECIMAL(12,3) NOT NULL"},
       3,
       {"Test stopped (error: ", "no inconsistency found", "the balance column no longer holds whole numbers in "
        "accounts"}},
      {"the version column dropped",
       bank,
       {"ALTER TABLE accounts DROP COLUMN version"},
       3,
       {"Test stopped (error: ", "no inconsistency found"}},
      {"the table renamed under a check",
       {{"check_balance", 1}},
       {"RENAME TABLE accounts TO accounts_gone"},
       3,
       {"Test stopped (error: an account table is missing), no inconsistency found:"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string config = e2e::WriteTempFile("verdict.toml", e2e::MySqlBank(kAccounts) + e2e::Sections(c.plugins));
    // Another application's changes, made by root: the test user has no right to most of them.
    auto pool = mysql::Pool::Open(testsupport::RootDSN());
    ASSERT_TRUE(pool);
    ASSERT_TRUE((*pool)->Exec(context::Context(), "DROP TABLE IF EXISTS accounts_gone"));
    ASSERT_EQ(e2e::RunTransfer("prepare", config, {dsn}).status, 0);

    auto running = std::async(std::launch::async, [&] { return e2e::RunTransfer("run", config, {dsn}, 60s); });
    std::this_thread::sleep_for(3s);
    for (const std::string& statement : c.outside) {
      auto done = (*pool)->Exec(context::Context(), statement);
      ASSERT_TRUE(done) << statement << ": " << done.error().Message();
    }
    auto ended = e2e::AwaitRun(running, 40s);
    ASSERT_TRUE(ended) << "the run did not end";
    const e2e::Outcome& run = ended->run;
    EXPECT_EQ(run.status, c.status) << e2e::Tail(run.err);
    for (const std::string& line : c.lines) EXPECT_NE(run.err.find(line), std::string::npos) << line << "\n" << e2e::Tail(run.err);
    EXPECT_EQ(run.err.find("Test passed"), std::string::npos);
  }
  auto pool = mysql::Pool::Open(testsupport::RootDSN());
  ASSERT_TRUE(pool);
  (void)(*pool)->Exec(context::Context(), "DROP TABLE IF EXISTS accounts_gone");
}

}  // namespace
