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
                          [](const Services& s) -> RoundFn {
                            return [&s](const context::Context& ctx, const std::string& id) {
                              return CountRound(s, ctx, id);
                            };
                          }};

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
