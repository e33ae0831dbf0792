// XA transfers on a real MariaDB whose prepares and commits are held up or refused: a backup that
// blocks commits for longer than the driver waits for an answer, and a server made read-only
// between prepares and commits. Each run must leave the bank whole and no branch of the driver
// prepared, and the next start must find the total whole. Each case starts a server of its own.
#include <gtest/gtest.h>

#include <signal.h>

#include <array>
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

e2e::Outcome Transfer(const std::string& command, const std::string& dsn, const std::string& config,
                      std::chrono::milliseconds timeout = 90s) {
  return e2e::RunTransfer(command, config, {dsn}, timeout, SIGTERM);
}

// The driver's own prepared branches on the server, by name.
std::string DriverBranches(const std::string& dsn) {
  auto branches = e2e::PreparedBranches(dsn, true);
  if (!branches) return branches.error().Message();
  std::string out;
  for (const std::string& b : *branches) out += b + " ";
  return out;
}

// "committed N, aborted A, ..., indeterminate I" of the run's summary, as three numbers.
std::optional<std::array<int64_t, 3>> TransferTotals(const std::string& log) {
  static const std::regex line("Summary transfers: committed (\\d+), aborted (\\d+), unavailable \\d+, indeterminate (\\d+)");
  std::smatch m;
  if (!std::regex_search(log, m, line)) return std::nullopt;
  return std::array<int64_t, 3>{std::stoll(m[1]), std::stoll(m[2]), std::stoll(m[3])};
}

// The start-up of a run that only checks: it ends what is left prepared, then compares the
// total with the bank's; a run that gets past that keeps going until stopped.
void ExpectWholeAtTheNextStart(const std::string& dsn) {
  const std::string err = ExpectCleanCheckOnlyStart(dsn);
  EXPECT_EQ(err.find("Ended XA branches left by an earlier run"), std::string::npos) << Tail(err);
}

void ExpectPassedAndWhole(const e2e::Outcome& run, const std::string& dsn) {
  EXPECT_FALSE(run.timedOut) << Tail(run.err);
  EXPECT_EQ(run.status, 0) << Tail(run.err);
  EXPECT_NE(run.err.find("Test passed"), std::string::npos) << Tail(run.err);
  EXPECT_EQ(DriverBranches(dsn), "") << "branches left prepared";
  EXPECT_EQ(QueryInt(dsn, "SELECT SUM(balance) FROM accounts"), kTotal);
}

TEST(XaSettlingOnMariaDB, ABackupThatBlocksCommitsLeavesTheBankWholeAndNoBranchBehind) {
  e2e::ScriptServer server(kSh, "transfer-e2e-xa");
  ASSERT_TRUE(server.Started()) << server.Log();
  // The driver gives up on an answer after a second; the backup holds commits for three.
  const std::string dsn = server.DSN() + "?readTimeout=1s";
  const std::string config =
      e2e::WriteTempFile("backup.toml", e2e::MySqlBank(kAccounts) + "keep_going = true\nduration = \"25s\"\n" +
                                            e2e::Sections({{"transfer_two_xa", 8}}));
  ASSERT_EQ(Transfer("prepare", server.DSN(), config).status, 0);

  auto running = std::async(std::launch::async, [&] { return Transfer("run", dsn, config, 60s); });
  std::this_thread::sleep_for(4s);
  auto pool = mysql::Pool::Open(e2e::RootDSN(e2e::FirstLine(server.Script("socket").out)));
  ASSERT_TRUE(pool);
  for (int i = 0; i < 3; i++) {
    auto backup = (*pool)->Get(context::Context());
    ASSERT_TRUE(backup);
    for (const char* step : {"BACKUP STAGE START", "BACKUP STAGE FLUSH", "BACKUP STAGE BLOCK_DDL",
                             "BACKUP STAGE BLOCK_COMMIT", "SELECT SLEEP(3)", "BACKUP STAGE END"}) {
      auto r = backup->Exec(context::Context(), step);
      ASSERT_TRUE(r) << step << ": " << r.error().Message();
    }
    std::this_thread::sleep_for(2s);
  }
  (*pool)->Close();
  e2e::Outcome run = running.get();
  std::cout << e2e::Grep(run.err, "Failures ") << e2e::Grep(run.err, "Summary transfers") << std::flush;
  // The backup did hold up commits: otherwise this case proves nothing.
  EXPECT_NE(run.err.find("Failures transfer_two_xa: "), std::string::npos) << Tail(run.err);
  ExpectPassedAndWhole(run, server.DSN());
  ExpectWholeAtTheNextStart(server.DSN());
}

TEST(XaSettlingOnMariaDB, CommitsRefusedByAReadOnlyServerFinishOnceItIsWritable) {
  e2e::ScriptServer server(kSh, "transfer-e2e-xa-ro");
  ASSERT_TRUE(server.Started()) << server.Log();
  // The bed's user has neither SUPER nor READ ONLY ADMIN: read_only refuses its XA COMMIT. Root,
  // over the server's private socket, switches read_only.
  const std::string dsn = server.DSN();
  const std::string socket = e2e::FirstLine(server.Script("socket").out);

  const std::string config = e2e::WriteTempFile(
      "read_only.toml", e2e::MySqlBank(kAccounts) + "keep_going = true\nduration = \"30s\"\n" +
                            e2e::Sections({{"transfer_basic", 4}, {"transfer_two_xa", 4}}));
  ASSERT_EQ(Transfer("prepare", dsn, config).status, 0);

  auto running = std::async(std::launch::async, [&] { return Transfer("run", dsn, config, 60s); });
  const auto started = Clock::now();
  std::this_thread::sleep_for(5s);
  auto admin = mysql::Pool::Open(e2e::RootDSN(socket));
  ASSERT_TRUE(admin);
  // Made read-only while transfers sit between their prepares and commits, three times.
  for (int i = 0; i < 3; i++) {
    ASSERT_TRUE((*admin)->Exec(context::Context(), "SET GLOBAL read_only = 1"));
    std::this_thread::sleep_for(3s);
    ASSERT_TRUE((*admin)->Exec(context::Context(), "SET GLOBAL read_only = 0"));
    std::this_thread::sleep_for(2s);
  }
  (*admin)->Close();
  e2e::Outcome run = running.get();
  const auto took = Clock::now() - started;
  std::cout << e2e::Grep(run.err, "Failures ") << e2e::Grep(run.err, "Summary transfers") << std::flush;
  ExpectPassedAndWhole(run, dsn);
  const auto totals = TransferTotals(run.err);
  ASSERT_TRUE(totals) << Tail(run.err);
  EXPECT_GT((*totals)[2], 0) << "no XA COMMIT met read_only, so this case proves nothing";
  EXPECT_NE(run.err.find("Error 1290"), std::string::npos) << Tail(run.err);
  // No branch holds the stop up: it does not wait out its 10 s.
  EXPECT_LT(took, 38s);
  ExpectWholeAtTheNextStart(dsn);
}

}  // namespace
