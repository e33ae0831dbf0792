// What adding a plugin takes: one catalogue row and one round function. The run assembles it, the
// validation checks its section and the runner drives it like any other.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "pkg/transfer/run/assembly.h"
#include "pkg/transfer/run/catalogue.h"
#include "pkg/transfer/run/validate.h"
#include "tests/support/mysql/fake.h"

using namespace std::chrono_literals;

namespace transfer {
namespace {

std::atomic<int> rounds{0};

// The new plugin's round: it only counts, reading its services like any plugin does.
errors::Error CountRound(const Services& s, const context::Context& ctx, const std::string&) {
  if (s.conf->row_count < 1) return errors::New("no accounts");
  rounds++;
  context::SleepFor(ctx, 1ms);
  return {};
}

// Its row. It borrows the check_balance section, since a test cannot add a key to the file format.
const PluginRow kCountRow{"count_rounds",
                          "check_balance",
                          PluginKind::kCheck,
                          [](const Config& c) { return c.check_balance.enabled; },
                          [](const Config& c) { return c.check_balance.threads; },
                          {},
                          {.readsEveryAccount = true, .minAccounts = 2},
                          [](const Services& s) -> RoundFn {
                            return [&s](const context::Context& ctx, const std::string& id) {
                              return CountRound(s, ctx, id);
                            };
                          }};

// Validation loops over the rows: a plugin's traits, not a list of names, decide what it refuses.
TEST(NewPlugin, ValidationReadsTheRowsTraits) {
  const auto on = [](const Config& c) { return c.check_balance.enabled; };
  const auto threads = [](const Config&) -> int64_t { return 1; };
  const auto none = [](const Services&) -> RoundFn { return nullptr; };
  const auto span = [](const Config&) { return std::pair<int64_t, int64_t>{7, 7}; };
  using Ssot = PluginTraits::Ssot;
  struct Case {
    const char* name;
    bool cts;             // enable_cts (enable_ssot and for_mysql are on)
    PluginTraits a, b;    // two rows, both enabled
    std::string refusal;  // empty: accepted
  };
  const Case cases[] = {
      {"nothing asked", false, {}, {}, ""},
      {"a transfer committing its branches apart beside a whole read", false, {.branchesCommitApart = true},
       {.readsEveryAccount = true}, "a cannot run beside a check that reads every account without enable_cts"},
      {"the same with commit timestamps", true, {.branchesCommitApart = true}, {.readsEveryAccount = true}, ""},
      {"the same without a whole read", false, {.branchesCommitApart = true}, {.comparesWithSsot = true}, ""},
      {"unrecorded transfers beside a comparison with the source of truth", true, {.comparesWithSsot = true},
       {.ssot = Ssot::kNotRecorded}, "b cannot run beside enable_ssot"},
      {"the same without commit timestamps, where nothing is compared", false, {.comparesWithSsot = true},
       {.ssot = Ssot::kNotRecorded}, ""},
      {"a commit without timestamp beside a comparison", true, {.ssot = Ssot::kNoCommitTs},
       {.comparesWithSsot = true}, "a cannot run beside enable_ssot with a check at a snapshot"},
      {"more accounts than the bank has", false, {}, {.minAccounts = 11}, "row_count must be at least 11 when b"},
      {"an empty flashback span", false, {.flashbackSpan = span}, {}, "a.max_seconds must be greater than a.min_seconds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PluginRow rows[] = {{"a", "a", PluginKind::kCheck, on, threads, {}, c.a, none},
                              {"b", "b", PluginKind::kCheck, on, threads, {}, c.b, none}};
    Config conf;
    conf.row_count = 10;
    conf.for_mysql = true;
    conf.enable_ssot = true;
    conf.enable_cts = c.cts;
    conf.check_balance.enabled = true;
    const errors::Error err = ValidateForRun(conf, rows);
    if (c.refusal.empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      EXPECT_NE(err.Message().find(c.refusal), std::string::npos) << err.Message();
    }
  }
}

TEST(NewPlugin, IsOneRowAndOneRoundFunction) {
  // The product's rows would start plugins this scripted server cannot serve: the new row alone.
  const PluginRow catalogue[] = {kCountRow};

  Config conf;
  conf.row_count = 2;
  conf.initial_balance = 10;
  conf.check_balance.enabled = true;
  conf.check_balance.threads = 0;
  EXPECT_EQ(ValidateForRun(conf, catalogue).Message(),
            "invalid configuration: check_balance.threads must be between 1 and 4096 when check_balance is enabled "
            "(got 0)");
  conf.check_balance.threads = 3;
  ASSERT_FALSE(ValidateForRun(conf, catalogue));
  // Its traits are what validation asks of it.
  conf.row_count = 1;
  EXPECT_EQ(ValidateForRun(conf, catalogue).Message(),
            "invalid configuration: row_count must be at least 2 when check_balance is enabled (got 1)");
  conf.row_count = 2;

  auto server = mysql::FakeServer::New();
  server->OnPrefix("SELECT id, balance, version FROM accounts",
                   mysql::FakeResult::Rows({"id", "balance", "version"}, {{"0", "10", "0"}, {"1", "10", "0"}}));
  auto run = AssembleRun(
      {}, std::make_shared<const Config>(conf), server->NewPool(), NewTSO(), "",
      [](std::string_view) -> errors::Result<std::shared_ptr<mysql::Pool>> { return errors::Fail(errors::New("no")); },
      {}, kNodeLoadWait, catalogue);
  ASSERT_TRUE(run) << run.error().Message();
  std::vector<std::string> names;
  for (const auto& p : run->app->Plugins()) names.emplace_back(p->Name());
  EXPECT_EQ(names, (std::vector<std::string>{"count_rounds", "count_rounds", "count_rounds"}));

  // Driven by the runner until the run is stopped.
  App& app = *run->app;
  std::atomic<bool> ended{false};
  errors::Error result;
  std::thread runner([&] {
    result = app.Run(context::Context());
    ended = true;
  });
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (rounds.load() < 10 && !ended && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  app.Stop();
  runner.join();
  EXPECT_FALSE(result) << result.Message();
  EXPECT_GE(rounds.load(), 10);
}

}  // namespace
}  // namespace transfer
