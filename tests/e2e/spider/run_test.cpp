// The driver through a Spider front over three InnoDB backends (scripts/spider.sh): prepare makes
// the front's table from the bed's create_table_suffix and loads the accounts through it, and a
// run of plain transfers with balance checks at serializable passes, leaving every backend with
// its own accounts, the whole total between them and no branch prepared.
#include <gtest/gtest.h>

#include <signal.h>

#include <iostream>
#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "tests/e2e/support/config_text.h"
#include "tests/e2e/support/output.h"
#include "tests/e2e/support/process.h"
#include "tests/e2e/support/script_server.h"
#include "tests/e2e/support/transfer_run.h"

using namespace std::chrono_literals;

namespace {

using e2e::Tail;

const std::string kSpider = TRANSFER_SPIDER_SH;

constexpr int64_t kAccounts = 10000;
constexpr int kBackends = 3;

class Bed : public e2e::ScriptServer {
 public:
  Bed() : ScriptServer(kSpider, "transfer-e2e-spider", {std::to_string(kBackends)}) {}

  // The create_table_suffix line that `spider.sh config` prints, as it prints it.
  std::string SuffixLine() const {
    std::istringstream lines(Script("config").out);
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("create_table_suffix = ")) return line + "\n";
    }
    return "";
  }
};

struct BackendSums {
  int64_t rows = 0, balance = 0, version = 0, prepared = 0;
};

// Backend number -> what `spider.sh sums` printed for it.
std::map<int, BackendSums> Sums(const std::string& out) {
  static const std::regex line(R"(^backend=(\d+) rows=(\d+) balance=(\d+) version=(\d+) prepared=(\d+)$)");
  std::map<int, BackendSums> sums;
  std::istringstream lines(out);
  for (std::string l; std::getline(lines, l);) {
    std::smatch m;
    if (std::regex_match(l, m, line)) {
      sums[std::stoi(m[1])] = {std::stoll(m[2]), std::stoll(m[3]), std::stoll(m[4]), std::stoll(m[5])};
    }
  }
  return sums;
}

TEST(Spider, PlainTransfersAtSerializableThroughTheFrontKeepEveryBackendWhole) {
  Bed bed;
  ASSERT_TRUE(bed.Started()) << bed.Log();
  const std::string suffix = bed.SuffixLine();
  ASSERT_FALSE(suffix.empty()) << bed.Script("config").err;
  const std::string config = e2e::WriteTempFile(
      "spider.toml", e2e::MySqlBank(kAccounts) + "isolation = \"serializable\"\nduration = \"30s\"\n" + suffix +
                         e2e::Sections({{"check_balance", 2}, {"transfer_simple", 4}}));

  const e2e::Outcome prepared = e2e::RunTransfer("prepare", config, {bed.DSN()}, 120s, SIGTERM);
  ASSERT_EQ(prepared.status, 0) << Tail(prepared.out) << Tail(prepared.err);
  EXPECT_NE(prepared.out.find("ENGINE=SPIDER"), std::string::npos) << prepared.out;

  const e2e::Outcome run = e2e::RunTransfer("run", config, {bed.DSN()}, 120s, SIGTERM);
  std::cout << e2e::Grep(run.err, "TPS ") << std::flush;
  EXPECT_EQ(run.status, 0) << Tail(run.err);
  EXPECT_NE(e2e::LastLine(run.err).find("Test passed"), std::string::npos) << Tail(run.err);
  std::map<std::string, int> rates = e2e::NonZeroRates(run.err);
  EXPECT_GE(rates["transfer_simple"], 2) << Tail(run.err);
  EXPECT_GE(rates["check_balance"], 2) << Tail(run.err);

  // Each backend holds exactly the ids that map to it, none prepared, and the money between them
  // adds up; every transfer moved two rows, across backends or within one.
  const e2e::Outcome sums = bed.Script("sums");
  ASSERT_EQ(sums.status, 0) << sums.out << sums.err;
  std::cout << sums.out << std::flush;
  const std::map<int, BackendSums> backends = Sums(sums.out);
  ASSERT_EQ(backends.size(), static_cast<size_t>(kBackends)) << sums.out;
  int64_t total = 0, versions = 0;
  for (const auto& [k, s] : backends) {
    EXPECT_EQ(s.rows, kAccounts / kBackends + (k <= kAccounts % kBackends ? 1 : 0)) << "backend " << k;
    EXPECT_EQ(s.prepared, 0) << "backend " << k << "\n" << sums.out;
    EXPECT_GT(s.version, 0) << "no transfer reached backend " << k;
    total += s.balance;
    versions += s.version;
  }
  EXPECT_EQ(total, kAccounts * 1000) << sums.out;
  EXPECT_EQ(versions % 2, 0) << sums.out;
}

}  // namespace
