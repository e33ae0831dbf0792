// What adding a plugin takes: its section, one catalogue row and one round function. The run
// assembles it, the validation checks its section and its duration keys, the replica it reads and
// the Galera refusal follow its row, and the runner drives it like any other.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pkg/transfer/core/clock.h"
#include "pkg/transfer/core/config.h"
#include "pkg/transfer/run/assembly.h"
#include "pkg/transfer/run/catalogue.h"
#include "pkg/transfer/run/validate.h"
#include "tests/support/manual_clock.h"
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

// The echo's keys with their values as written, named as in the file ("duration", "read_long.total").
std::map<std::string, std::string> EchoedValues(const std::string& echo) {
  std::map<std::string, std::string> out;
  std::istringstream lines(echo);
  std::string section, line;
  while (std::getline(lines, line)) {
    if (line.starts_with("[")) {
      section = line.substr(1, line.size() - 2);
      continue;
    }
    const size_t eq = line.find(" = ");
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(line.find_first_not_of(' '), eq - line.find_first_not_of(' '));
    out[section.empty() ? key : section + "." + key] = line.substr(eq + 3);
  }
  return out;
}

// A duration key is its section's field and its kind's line in the visitor, nothing more: every
// duration the file format has (found in the echo, where only a duration reads "0s", not in a list)
// is refused when negative, enabled or not, and echoed and reported as read. A new plugin's key is
// among them as soon as its section decodes.
TEST(NewPlugin, ADurationKeyNeedsNoListOfItsOwn) {
  std::vector<std::string> keys;
  for (const auto& [name, value] : EchoedValues(EchoConfig(Config{}))) {
    if (value == "\"0s\"") keys.push_back(name);
  }
  for (const char* known : {"give_up_after", "duration", "read_long.total", "check_quiesced.interval"}) {
    EXPECT_NE(std::ranges::find(keys, known), keys.end()) << known;
  }
  for (const std::string& name : keys) {
    SCOPED_TRACE(name);
    const size_t dot = name.find('.');
    const std::string section = dot == std::string::npos ? "" : name.substr(0, dot);
    const std::string key = name.substr(dot + 1);
    // A plugin enabled beside it, so that validation reaches the durations.
    std::string toml = section.empty() ? key + " = \"-1s\"\n" : "";
    toml += "[check_balance]\nenabled = true\nthreads = 1\n";
    if (!section.empty()) toml += fmt::format("[{}]\n{} = \"-1s\"\n", section, key);
    auto conf = DecodeConfig(toml);
    ASSERT_TRUE(conf) << conf.error().Message();

    EXPECT_EQ(ValidateForRun(*conf).Message(),
              fmt::format("invalid configuration: {} must not be negative (got -1000000000ns)", name));
    EXPECT_EQ(EchoedValues(EchoConfig(*conf))[name], "\"-1s\"");
    const auto json = nlohmann::json::parse(ConfigJson(*conf));
    EXPECT_EQ(section.empty() ? json[key] : json[section][key], -1'000'000'000);
  }
}

// The replica it reads and the Galera refusal of XA transfers follow its row, not a list of
// sections: here the row reads a replica named in a section whose own check is off.
TEST(NewPlugin, ItsRowNamesTheReplicaItReadsAndTheXaItRuns) {
  auto server = mysql::FakeServer::New();
  server->OnPrefix("SELECT id, balance, version FROM accounts",
                   mysql::FakeResult::Rows({"id", "balance", "version"}, {{"0", "10", "0"}, {"1", "10", "0"}}));
  std::vector<std::string> opened;
  const auto assemble = [&](const Config& conf, std::span<const PluginRow> catalogue) {
    return AssembleRun({}, std::make_shared<const Config>(conf), server->NewPool(), NewTSO(), "",
                       [&](std::string_view dsn) -> errors::Result<std::shared_ptr<mysql::Pool>> {
                         opened.emplace_back(dsn);
                         return server->NewPool();
                       },
                       {}, kNodeLoadWait, catalogue);
  };
  Config conf;
  conf.row_count = 2;
  conf.initial_balance = 10;
  conf.check_balance = {true, 1};
  conf.check_version.replica_dsn = "r:pw@tcp(127.0.0.1:7)/db";
  conf.replica_read.replica_dsn = "s:pw@tcp(127.0.0.1:8)/db";

  PluginRow reader = kCountRow;
  reader.needs.replica = [](const Config& c) -> const std::string& { return c.check_version.replica_dsn; };
  const PluginRow one[] = {reader};
  auto run = assemble(conf, one);
  ASSERT_TRUE(run) << run.error().Message();
  EXPECT_EQ(opened, std::vector<std::string>{"r:pw@tcp(127.0.0.1:7)/db"});
  EXPECT_NE(run->services.front()->replica, nullptr);
  EXPECT_NE(run->copies, nullptr);

  // Two rows that name different replicas are refused by their sections' names, in their order.
  PluginRow other = reader;
  other.section = "other_section";
  other.needs.replica = [](const Config& c) -> const std::string& { return c.replica_read.replica_dsn; };
  const PluginRow two[] = {reader, other};
  auto refused = assemble(conf, two);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "invalid configuration: [check_balance] and [other_section] name different replica_dsn "
            "(r:****@tcp(127.0.0.1:7)/db and s:****@tcp(127.0.0.1:8)/db): the replica checks read one replica; name "
            "it once, or with -replica-dsn");

  // On a Galera node its XA is refused, and the refusal names the XA rows of the catalogue it has.
  server->On("SHOW GLOBAL VARIABLES LIKE 'wsrep_on'",
             mysql::FakeResult::Rows({"Variable_name", "Value"}, {{"wsrep_on", "ON"}}));
  PluginRow xa = kCountRow;
  xa.needs.xa = true;
  const PluginRow withXa[] = {xa};
  const std::string refusal =
      "runs XA transactions, which a Galera cluster refuses (wsrep_on is ON; error 1235, \"XA transactions with "
      "Galera replication\"): disable the XA transfers ({}) and move money with transfer_simple, as "
      "examples/galera.toml does";
  auto galera = assemble(conf, withXa);
  ASSERT_FALSE(galera);
  EXPECT_EQ(galera.error().Message(), "[check_balance] " + fmt::format(fmt::runtime(refusal), "check_balance"));
  // The driver's own rows name its four sections that run XA, as they always did.
  conf.check_balance = {};
  conf.transfer_two_xa = {true, 1};
  galera = assemble(conf, Catalogue());
  ASSERT_FALSE(galera);
  EXPECT_EQ(galera.error().Message(),
            "[transfer_two_xa] " +
                fmt::format(fmt::runtime(refusal), "transfer_basic, transfer_one_phase, transfer_two_xa, "
                                                   "transfer_large"));
}

std::atomic<int> pausedRounds{0};

// A pause before the first round is a trait of the row: it waits once, on the run's clock, and a
// run that ends during it runs no round.
TEST(NewPlugin, AFirstPauseIsATraitOfItsRow) {
  PluginRow row = kCountRow;
  row.traits.firstPause = [](const Config& c) -> std::chrono::nanoseconds { return std::chrono::seconds(c.row_count); };
  row.newRound = [](const Services&) -> RoundFn {
    return [](const context::Context&, const std::string&) {
      pausedRounds++;
      return errors::Error();
    };
  };
  Config conf;
  conf.row_count = 3;
  Services s;
  s.conf = std::make_shared<const Config>(conf);
  auto clock = std::make_shared<testsupport::ManualClock>();
  const context::Context timed = WithClock(context::Context(), clock);

  auto plugin = NewPlugin(row, s);
  EXPECT_FALSE(clock->Drive([&] { return plugin->Round(timed, "t"); }));
  EXPECT_EQ(clock->Now() - testsupport::ManualClock::kStart, 3s);
  EXPECT_EQ(pausedRounds.load(), 1);
  EXPECT_FALSE(plugin->Round(timed, "t")) << "the second round runs at once";
  EXPECT_EQ(clock->Now() - testsupport::ManualClock::kStart, 3s);
  EXPECT_EQ(pausedRounds.load(), 2);

  auto [stopped, cancel] = context::WithCancel(timed);
  cancel();
  EXPECT_TRUE(errors::Is(NewPlugin(row, s)->Round(stopped, "t"), context::Canceled()));
  EXPECT_EQ(pausedRounds.load(), 2);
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
