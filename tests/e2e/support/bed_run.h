// What the tests that run the driver against servers of their own, started by a bed script, reach
// for: the support headers, their names brought in by `using namespace e2e::bed;`, and one bank
// size for all of them.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <regex>
#include <string>

#include "pkg/mysql/pool.h"
#include "tests/e2e/support/config_text.h"
#include "tests/e2e/support/output.h"
#include "tests/e2e/support/process.h"
#include "tests/e2e/support/query.h"
#include "tests/e2e/support/script_server.h"
#include "tests/e2e/support/transfer_run.h"

namespace e2e::bed {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using e2e::QueryInt;
using e2e::Tail;

// Many rows for few writers: where two transfers meet on a row, MariaDB 10.11 now and then hands
// out a torn snapshot (docs/findings.md, "A finding on MariaDB 10.11").
inline constexpr int64_t kAccounts = 10000;
inline constexpr int64_t kTotal = kAccounts * 1000;

// What a run that met a fault ended with, what it acknowledged and what the bank held after it.
struct LossFigures {
  int status = -1;
  std::optional<int64_t> acknowledged, held;
  std::string err;
};

// Waits up to `limit` for the run to end and takes its status and output; false, saying so in
// err, where it did not end.
inline bool TakeEnd(std::future<Outcome>& running, std::chrono::milliseconds limit, LossFigures& f) {
  const std::optional<Ended> ended = AwaitRun(running, limit);
  if (!ended) {
    f.err = "the run did not end";
    return false;
  }
  f.status = ended->run.status;
  f.err = ended->run.err;
  return true;
}

// The commits a run acknowledged, from its summary.
inline std::optional<int64_t> Acknowledged(const std::string& err) {
  std::smatch m;
  if (!std::regex_search(err, m, std::regex(R"(Summary transfers: committed (\d+))"))) return std::nullopt;
  return std::stoll(m[1]);
}

// A crash that lost nothing acknowledged must pass; one that lost some must fail, naming a lost
// commit and counting what is missing. Returns whether it lost any; `f` holds both figures.
inline bool ExpectCrashJudged(const LossFigures& f) {
  if (*f.held >= *f.acknowledged) {
    EXPECT_EQ(f.status, 0) << "the crash lost nothing: " << Tail(f.err);
    return false;
  }
  EXPECT_EQ(f.status, 1) << Tail(f.err);
  EXPECT_TRUE(std::regex_search(f.err, std::regex(R"(Test failed\. [^\n]*\[lost commit\]Inconsistency Detected: )")))
      << Tail(f.err);
  EXPECT_TRUE(std::regex_search(f.err, std::regex(R"(at least \d+ acknowledged transfers are missing)")))
      << Tail(f.err);
  return true;
}

// The transfers the bank holds: each one adds a version to two accounts.
inline std::optional<int64_t> Held(const std::string& dsn) {
  const std::optional<int64_t> versions = QueryInt(dsn, "SELECT SUM(version) FROM accounts");
  if (!versions) return std::nullopt;
  return *versions / 2;
}

// A short run that only checks, so that it prepares no branch of its own, stopped after a few
// seconds: its start-up ends what an earlier run left prepared and compares the total with the
// bank's. Expects it to have got past that and found nothing wrong; returns what it printed.
inline std::string ExpectCleanCheckOnlyStart(const std::string& dsn) {
  const std::string checks =
      e2e::WriteTempFile("checks.toml", e2e::MySqlBank(kAccounts) + e2e::Sections({{"check_balance", 1}}));
  const e2e::Outcome again = e2e::RunTransfer("run", checks, {dsn}, 8s, SIGTERM);
  EXPECT_TRUE(again.timedOut) << Tail(again.err);
  EXPECT_EQ(again.err.find("Test failed."), std::string::npos) << Tail(again.err);
  EXPECT_EQ(QueryInt(dsn, "SELECT SUM(balance) FROM accounts"), kTotal);
  return again.err;
}

}  // namespace e2e::bed
