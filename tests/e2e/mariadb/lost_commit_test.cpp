// A crash that loses acknowledged commits is caught: a MariaDB that flushes its log once a second
// (innodb_flush_log_at_trx_commit = 0, sync_binlog = 0) killed with -9 under load and restarted on
// the same folder loses the last second of commits whole, the total staying whole; the run must end
// with "Test failed." and a lost-commit diagnosis soon after the restart. The control, with durable
// settings, loses nothing and passes. Each case prints its figures.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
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

std::vector<std::string> Options(bool durable) {
  const std::string flush = durable ? "1" : "0";
  return {"--server-option", "--innodb-flush-log-at-trx-commit=" + flush, "--server-option", "--sync-binlog=" + flush};
}

struct Figures : LossFigures {
  double detectedAfterRestart = -1;  // seconds; -1 when the run did not fail
};

// How long the run goes on once the server answers again, however long its recovery took.
constexpr auto kAfterRestart = 25s;

// The crash tests' bank on `server`: four plain writers and two checks with keep_going, and
// `settings`; prepared. None, with the reason in f.err, where the server did not start or the
// prepare failed.
std::optional<std::string> PreparedBank(const e2e::ScriptServer& server, const std::string& name,
                                        const std::string& settings, Figures& f) {
  if (!server.Started()) {
    f.err = server.Log();
    return std::nullopt;
  }
  std::string config = e2e::WriteTempFile(name, e2e::MySqlBank(kAccounts) + "keep_going = true\n" + settings +
                                                    e2e::Sections({{"transfer_simple", 4}, {"check_balance", 2}}));
  if (e2e::RunTransfer("prepare", config, {server.DSN()}).status != 0) {
    f.err = "prepare failed";
    return std::nullopt;
  }
  return config;
}

// Four plain writers and two checks with keep_going; the server killed 10 s in and restarted 5 s
// later; the run ends at an inconsistency or, by SIGINT, kAfterRestart after the restart.
Figures CrashOnce(bool durable) {
  Figures f;
  e2e::ScriptServer server(kSh, "transfer-e2e-lost", Options(durable));
  const std::optional<std::string> config = PreparedBank(server, "lost.toml", "duration = \"300s\"\n", f);
  if (!config) return f;
  std::atomic<bool> stop{false};
  auto running = std::async(std::launch::async,
                            [&] { return e2e::RunTransfer("run", *config, {server.DSN()}, 360s, SIGKILL, &stop); });
  std::this_thread::sleep_for(10s);
  const bool killed = server.Script("kill").status == 0;
  std::this_thread::sleep_for(5s);
  const e2e::Outcome restart = server.Script("restart");
  const auto restarted = Clock::now();
  if (running.wait_for(kAfterRestart) != std::future_status::ready) stop = true;
  if (!TakeEnd(running, 80s, f)) return f;
  const std::string runErr = f.err;
  if (!killed || restart.status != 0) f.err += "\nthe kill or the restart failed:\n" + restart.err + server.Log();
  if (f.status == 1) f.detectedAfterRestart = std::chrono::duration<double>(Clock::now() - restarted).count();
  f.acknowledged = Acknowledged(runErr);
  f.held = Held(server.DSN());
  return f;
}

void Print(const std::string& name, int i, const Figures& f) {
  std::cout << name << " run " << i << ": status " << f.status << ", acknowledged "
            << (f.acknowledged ? std::to_string(*f.acknowledged) : "?") << ", held "
            << (f.held ? std::to_string(*f.held) : "?");
  if (f.acknowledged && f.held) std::cout << ", lost " << std::max<int64_t>(0, *f.acknowledged - *f.held);
  if (f.detectedAfterRestart >= 0) std::cout << ", found " << f.detectedAfterRestart << " s after the restart";
  std::cout << std::endl;
}

// Most crashes under load lose the last commits on these settings, not every one: a crash that
// lost nothing must pass, and every one that lost must fail. Up to five crashes, for three that lost.
TEST(LostCommitsOnMariaDB, ACrashThatLosesAcknowledgedCommitsFailsTheRun) {
  int lossy = 0;
  for (int i = 1; i <= 5 && lossy < 3; i++) {
    SCOPED_TRACE(i);
    const Figures f = CrashOnce(false);
    Print("lossy", i, f);
    ASSERT_TRUE(f.acknowledged && f.held) << Tail(f.err);
    if (!ExpectCrashJudged(f)) continue;
    lossy++;
    EXPECT_NE(f.err.find("below what the server had acknowledged"), std::string::npos) << Tail(f.err);
    // The count at the end gives the loss its size.
    const std::regex counted(R"(the count at the end: at least \d+ acknowledged transfers are missing)");
    EXPECT_TRUE(std::regex_search(f.err, counted)) << Tail(f.err);
    EXPECT_LT(f.detectedAfterRestart, 30);
  }
  EXPECT_GE(lossy, 1) << "no crash lost a commit";
}

// The crash a second before the run's duration ends, the server back only after the run has ended:
// the last commits are lost and nothing but the count at the end can see it, so the count waits for
// the server (up to give_up_after). `backAfter`: how long after the kill the server is started
// again; none: not before the run has ended.
Figures CrashBeforeTheEnd(std::optional<std::chrono::seconds> backAfter) {
  Figures f;
  e2e::ScriptServer server(kSh, "transfer-e2e-lost-end", Options(false));
  const std::optional<std::string> config =
      PreparedBank(server, "lost_end.toml", "duration = \"15s\"\ngive_up_after = \"20s\"\n", f);
  if (!config) return f;
  auto running = std::async(std::launch::async, [&] { return e2e::RunTransfer("run", *config, {server.DSN()}, 120s); });
  std::this_thread::sleep_for(14s);
  const bool killed = server.Script("kill").status == 0;
  std::optional<e2e::Outcome> restart;
  if (backAfter) {
    std::this_thread::sleep_for(*backAfter);
    restart = server.Script("restart");
  }
  if (!TakeEnd(running, 100s, f)) return f;
  if (!restart) restart = server.Script("restart");
  if (!killed || restart->status != 0) f.err += "\nthe kill or the restart failed:\n" + restart->err + server.Log();
  f.acknowledged = Acknowledged(f.err);
  f.held = Held(server.DSN());
  return f;
}

TEST(LostCommitsOnMariaDB, ACrashJustBeforeTheEndIsCountedOnceTheServerIsBackOrTheRunDoesNotPass) {
  // Back 8 s after the kill, 7 s after the run's duration ended: counted then.
  for (int i = 1; i <= 3; i++) {
    SCOPED_TRACE(i);
    const Figures f = CrashBeforeTheEnd(8s);
    Print("lossy at the end", i, f);
    ASSERT_TRUE(f.acknowledged && f.held) << Tail(f.err);
    if (*f.held >= *f.acknowledged) {
      EXPECT_EQ(f.status, 0) << "the crash lost nothing: " << Tail(f.err);
      continue;
    }
    EXPECT_EQ(f.status, 1) << Tail(f.err);
    EXPECT_TRUE(std::regex_search(f.err, std::regex(R"(at least \d+ acknowledged transfers are missing)")))
        << Tail(f.err);
    EXPECT_EQ(f.err.find("Test passed"), std::string::npos) << Tail(f.err);
  }
  // Not back within give_up_after: the count was never made, and the run proves nothing.
  const Figures never = CrashBeforeTheEnd(std::nullopt);
  Print("never back", 1, never);
  EXPECT_EQ(never.status, 3) << Tail(never.err);
  EXPECT_NE(never.err.find("Test stopped (unavailable: the transfers the tables hold could not be counted at the end)"),
            std::string::npos)
      << Tail(never.err);
}

TEST(LostCommitsOnMariaDB, TheSameCrashOnDurableSettingsLosesNothingAndPasses) {
  for (int i = 1; i <= 3; i++) {
    SCOPED_TRACE(i);
    const Figures f = CrashOnce(true);
    Print("durable", i, f);
    EXPECT_EQ(f.status, 0) << Tail(f.err);
    EXPECT_EQ(f.err.find("Test failed."), std::string::npos) << Tail(f.err);
    ASSERT_TRUE(f.acknowledged && f.held);
    EXPECT_GE(*f.held, *f.acknowledged);
  }
}

}  // namespace
