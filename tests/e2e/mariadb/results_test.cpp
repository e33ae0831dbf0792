// What a run gives back on a real MariaDB: it ends by itself after `duration`, stops in order on
// SIGINT with its summary and no XA branch left, writes a report file and serves metrics while it
// runs, and explains an outside write.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <regex>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/support/mariadb_server.h"
#include "pkg/mysql/pool.h"
#include "tests/e2e/support/config_text.h"
#include "tests/e2e/support/output.h"
#include "tests/e2e/support/process.h"
#include "tests/e2e/support/query.h"
#include "tests/e2e/support/transfer_run.h"

using namespace std::chrono_literals;

namespace {

using e2e::LastLine;
using Clock = std::chrono::steady_clock;
using e2e::Tail;

// Many accounts and XA transfers beside plain ones: MariaDB 10.11's torn snapshots (docs/findings.md) need
// contention on a row, which this many accounts make rare.
std::string Config(const std::string& extra) {
  // `extra` holds top-level keys, so it goes in front of the plugin sections: in TOML, a key
  // written after a table header belongs to that table.
  return extra + e2e::MySqlBank(10000) +
         e2e::Sections({{"check_balance", 2},
                        {"read_long", 1, "interval = \"1s\"\ntotal = \"4s\"\n"},
                        {"transfer_basic", 3},
                        {"transfer_simple", 2}});
}

// `killSignal` is what the driver gets once `timeout` has passed. The default SIGKILL gives a run
// that hangs no chance to finish; the SIGINT case passes its own signal to watch an orderly stop.
e2e::Outcome Transfer(const std::string& command, const std::string& config, std::chrono::milliseconds timeout = 60s,
                      int killSignal = SIGKILL) {
  return e2e::RunTransfer(command, config, {testsupport::ServerDSN()}, timeout, killSignal);
}

// A port nobody listens on now, for the metrics endpoint.
int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed address leaves the port at 0, which asks the kernel to pick a free one at bind;
  // getsockname then tells which it was.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(fd);
    // 0 stands for failure. A failed socket() ends here too, since bind refuses descriptor -1.
    return 0;
  }
  // Released before returning, because the driver has to bind the same port itself.
  close(fd);
  return ntohs(addr.sin_port);
}

std::vector<std::string> DriverBranches() {
  auto branches = e2e::PreparedBranches(testsupport::ServerDSN(), true);
  if (!branches) return {"XA RECOVER failed: " + branches.error().Message()};
  return *branches;
}

TEST(ResultsOnMariaDB, ADurationRunEndsByItselfWithASummaryAReportAndMetrics) {
  const std::string report = e2e::WriteTempFile("duration.json", "");
  const int port = FreePort();
  ASSERT_NE(port, 0);
  const std::string config = e2e::WriteTempFile(
      "duration.toml", "duration = \"13s\"\nreport_file = \"" + report + "\"\nmetrics_addr = \"127.0.0.1:" +
                           std::to_string(port) + "\"\n" + Config(""));
  ASSERT_EQ(Transfer("prepare", config).status, 0);

  const auto start = Clock::now();
  auto running = std::async(std::launch::async, [&] { return Transfer("run", config, 60s); });
  std::this_thread::sleep_for(6s);
  const e2e::Outcome scrape = e2e::Run({"/usr/bin/env", "curl", "-sS", "--max-time", "5",
                                        "http://127.0.0.1:" + std::to_string(port) + "/metrics"},
                                       e2e::Within(10s));
  e2e::Outcome run = running.get();
  const auto took = Clock::now() - start;

  EXPECT_FALSE(run.timedOut);
  EXPECT_EQ(run.status, 0) << Tail(run.err);
  EXPECT_LT(took, 25s);
  EXPECT_NE(run.err.find("Duration reached"), std::string::npos) << Tail(run.err);
  // 13 s and whatever the stop took, in whole milliseconds: "13s" when it took under one.
  const std::string ran = R"(13(\.\d+)?s)";
  for (const std::string& line : {"Summary: ran " + ran + ", stopped by duration", std::string("Summary transfer_basic: rounds "),
                                  std::string("Summary transfers: committed "), "Verdict: no inconsistency found in " + ran,
                                  std::string("Latency transfer_simple: p50 ")}) {
    EXPECT_TRUE(std::regex_search(run.err, std::regex(line))) << line << "\n" << Tail(run.err);
  }
  EXPECT_TRUE(std::regex_search(LastLine(run.err), std::regex(" Test passed: no inconsistency found in " + ran + R"(\.)")))
      << LastLine(run.err);

  ASSERT_EQ(scrape.status, 0) << scrape.err;
  for (const char* name : {"check_balance", "read_long", "transfer_basic", "transfer_simple"}) {
    EXPECT_TRUE(std::regex_search(scrape.out, std::regex(std::string(R"(transfer_rounds_total\{plugin=")") + name +
                                                          R"("\} [1-9])")))
        << name << "\n" << scrape.out.substr(0, 3000);
    EXPECT_NE(scrape.out.find(std::string("transfer_round_duration_seconds_count{plugin=\"") + name + "\"}"),
              std::string::npos);
  }

  const nlohmann::json r = nlohmann::json::parse(e2e::ReadFile(report), nullptr, false);
  ASSERT_FALSE(r.is_discarded()) << e2e::ReadFile(report).substr(0, 2000);
  EXPECT_EQ(r["format"], 1);
  ASSERT_GE(r["series"].size(), 1u);
  for (const char* name : {"check_balance", "read_long", "transfer_basic", "transfer_simple"}) {
    EXPECT_TRUE(r["series"][0]["plugins"].contains(name)) << name;
    EXPECT_GT(r["summary"]["plugins"][name]["rounds"].get<uint64_t>(), 0u) << name;
  }
  EXPECT_TRUE(r["series"][0]["plugins"]["transfer_basic"]["latency_ms"]["p99"].is_number());
  EXPECT_EQ(r["summary"]["stopped_by"], "duration");
  EXPECT_EQ(r["summary"]["inconsistency"], false);
  EXPECT_TRUE(r["diagnosis"].is_null());
  // The DSN came from the environment; the config's own is empty, and no password is anywhere.
  EXPECT_EQ(e2e::ReadFile(report).find("password"), std::string::npos);
}

TEST(ResultsOnMariaDB, SigintStopsInOrderWithinTwoSecondsAndLeavesNoBranchPrepared) {
  // With the metrics server too: its threads must not take the signal and end the process.
  const std::string config = e2e::WriteTempFile(
      "sigint.toml", Config("metrics_addr = \"127.0.0.1:" + std::to_string(FreePort()) + "\"\n"));
  ASSERT_EQ(Transfer("prepare", config).status, 0);
  // Also the length of the run: the signal goes out when this time is up.
  const auto timeout = 8s;
  const auto start = Clock::now();
  e2e::Outcome run = Transfer("run", config, timeout, SIGINT);
  // What remains is the time from the signal to the exit: 9.1 s in all would leave 1.1 s.
  const auto afterSignal = Clock::now() - start - timeout;
  // True means the driver was still running when the signal was due, so the exit code below
  // belongs to the stop and not to an earlier end.
  EXPECT_TRUE(run.timedOut);
  EXPECT_EQ(run.status, 0) << Tail(run.err);
  EXPECT_LT(afterSignal, 2s);
  EXPECT_NE(run.err.find("Stop signal received"), std::string::npos) << Tail(run.err);
  EXPECT_NE(run.err.find("Summary: ran "), std::string::npos) << Tail(run.err);
  EXPECT_NE(run.err.find(", stopped by signal"), std::string::npos) << Tail(run.err);
  EXPECT_NE(LastLine(run.err).find(" Test passed: no inconsistency found in "), std::string::npos)
      << LastLine(run.err);
  // The next start would have to end what a run left prepared; an orderly stop leaves nothing.
  EXPECT_EQ(DriverBranches(), std::vector<std::string>{});
}

TEST(ResultsOnMariaDB, AnOutsideWriteIsExplainedByAccountAndTransfer) {
  const std::string report = e2e::WriteTempFile("outside.json", "");
  const std::string config = e2e::WriteTempFile("outside.toml", "report_file = \"" + report + "\"\n" + Config(""));
  ASSERT_EQ(Transfer("prepare", config).status, 0);

  // No duration is set here, so only the inconsistency should end the run; otherwise the 60 s
  // timeout kills it and the status check fails.
  auto running = std::async(std::launch::async, [&] { return Transfer("run", config, 60s); });
  std::this_thread::sleep_for(6s);
  auto pool = mysql::Pool::Open(testsupport::ServerDSN());
  ASSERT_TRUE(pool);
  // An account the run's transfers have written, so that its journal knows what it must hold.
  int64_t id = -1;
  ASSERT_FALSE((*pool)->QueryRow(context::Context(), "SELECT id FROM accounts ORDER BY version DESC LIMIT 1").Scan(id));
  // Only the balance changes, not the version, and no other account gives up the unit, so the
  // total of 10000 accounts at 1000 each rises from 10000000 to 10000001.
  auto tampered = (*pool)->Exec(context::Context(), "UPDATE accounts SET balance = balance + 1 WHERE id = " +
                                                        std::to_string(id));
  ASSERT_TRUE(tampered) << tampered.error().Message();
  e2e::Outcome run = running.get();
  EXPECT_EQ(run.status, 1) << Tail(run.err);
  EXPECT_NE(run.err.find(" Diagnosis: the accounts add up to 10000001, expected 10000000: difference +1"),
            std::string::npos)
      << Tail(run.err);

  const nlohmann::json r = nlohmann::json::parse(e2e::ReadFile(report), nullptr, false);
  ASSERT_FALSE(r.is_discarded());
  EXPECT_EQ(r["summary"]["stopped_by"], "inconsistency");
  // Other findings may stand beside it; one outside_write for the tampered account is enough.
  bool named = false;
  for (const auto& f : r["diagnosis"]["findings"]) {
    if (f["kind"] == "outside_write" && f["account"] == id) {
      named = true;
      // The sentence must also name a transfer: 20 characters from 0-9 and a-v, a slash and a
      // number.
      EXPECT_TRUE(std::regex_search(f["sentence"].get<std::string>(), std::regex(R"([0-9a-v]{20}/\d+)")))
          << f["sentence"];
    }
  }
  EXPECT_TRUE(named) << "account " << id << "\n" << r["diagnosis"].dump(1);
}

}  // namespace
