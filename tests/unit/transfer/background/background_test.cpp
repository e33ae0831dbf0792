// The background plugins and the status monitor against a scripted primary: their statements,
// what ends a run and what is only a warning, and the trimming of the source of truth one round
// behind.
#include "pkg/transfer/background/background.h"

#include <gtest/gtest.h>

#include <thread>

#include "pkg/mysql/errors.h"
#include "pkg/transfer/background/show_status.h"
#include "tests/support/plugin_world.h"

namespace transfer {
namespace {

using mysql::FakeResult;

struct Background : plugintest::PluginFixture {};

TEST_F(Background, SwitchesAreSetOnADedicatedConnection) {
  struct Case {
    std::chrono::nanoseconds interval;
    std::string name, statement, logged, failure;
  };
  const std::vector<Case> cases = {
      {std::chrono::nanoseconds(0), "run_evict", "SET GLOBAL innodb_evict_run_now = ON", "Run evict commit cache", "failed to run evict: "},
      {std::chrono::nanoseconds(-5), "run_purge", "SET GLOBAL innodb_purge_run_now = ON", "Run purge undo logs", "failed to run purge: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    plugintest::World f;
    f.conf->run_evict.interval = f.conf->run_purge.interval = c.interval;
    auto plugin = f.Make(c.name);
    EXPECT_EQ(plugin->Name(), c.name);

    ASSERT_FALSE(plugin->Round(f.ctx, f.traceId));
    ASSERT_FALSE(plugin->Round(f.ctx, f.traceId));
    EXPECT_EQ(f.primary->Texts(), (std::vector<std::string>{c.statement, c.statement}));
    EXPECT_EQ(f.log.Messages(), (std::vector<std::string>{"INFO " + c.logged, "INFO " + c.logged}));
    f.ExpectNothingInUse();

    f.primary->On(c.statement, FakeResult::ServerError(1193, "Unknown system variable"));
    errors::Error err = plugin->Round(f.ctx, f.traceId);
    EXPECT_EQ(err.Message(), c.failure + "Error 1193 (HY000): Unknown system variable");
    EXPECT_NE(errors::As<mysql::ServerError>(err), nullptr);
    f.ExpectNothingInUse();

    f.primary->FailDials(mysql::NewClientError(2003, "down"));
    f.connector->Raw().SetMaxIdleConns(0);  // no pooled session to fall back on
    err = plugin->Round(f.ctx, f.traceId);
    EXPECT_EQ(err.Message(), "failed to create connection: client error 2003: down");
  }
}

TEST_F(Background, HeartbeatPublishesAFreshTimestamp) {
  auto plugin = Make("heartbeat");
  EXPECT_EQ(plugin->Name(), "heartbeat");
  const int64_t before = tso->Next();  // 1000
  ASSERT_FALSE(plugin->Round(ctx, traceId));
  EXPECT_EQ(primary->Texts(), (std::vector<std::string>{"SET GLOBAL innodb_heartbeat_seq = 1100"}));
  EXPECT_GT(1100, before);

  primary->OnPrefix("SET GLOBAL innodb_heartbeat_seq", FakeResult::ServerError(1193, "Unknown system variable"));
  errors::Error err = plugin->Round(ctx, traceId);
  EXPECT_EQ(err.Message(), "Error 1193 (HY000): Unknown system variable");  // as the server said it
  EXPECT_TRUE(log.Entries().empty());
  ExpectNothingInUse();
}

TEST_F(Background, SsotGcTrimsAtTheTimestampTakenOneRoundEarlier) {
  const Services services = Base();
  SsotGcRound plugin(services, std::chrono::milliseconds(1));
  EXPECT_EQ(Make("ssot_gc")->Name(), "ssot_gc");
  EXPECT_EQ(plugin.lastTs, 0);

  ASSERT_FALSE(plugin(ctx, traceId));
  EXPECT_EQ(plugin.lastTs, 1000);
  EXPECT_TRUE(source->Query(0, 1));  // nothing trimmed yet

  ASSERT_FALSE(plugin(ctx, traceId));
  EXPECT_EQ(plugin.lastTs, 1100);
  EXPECT_TRUE(errors::Is(source->Query(0, 999).error(), ssot::TsTooOld()));
  EXPECT_TRUE(source->Query(0, 1000));

  // A snapshot a reader still holds is not trimmed past.
  auto pin = source->Pin(1050);
  ASSERT_TRUE(pin);
  ASSERT_FALSE(plugin(ctx, traceId));
  EXPECT_TRUE(source->Query(0, 1050));
  pin->Release();
  ASSERT_FALSE(plugin(ctx, traceId));
  EXPECT_TRUE(errors::Is(source->Query(0, 1050).error(), ssot::TsTooOld()));
  EXPECT_TRUE(primary->Texts().empty());
}

TEST_F(Background, SsotGcWaitEndsOnCancellation) {
  auto [cctx, cancel] = context::WithCancel(ctx);
  const Services services = Base();
  SsotGcRound plugin(services, std::chrono::hours(1));
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    cancel();
  });
  errors::Error err = plugin(cctx, traceId);
  canceller.join();
  EXPECT_TRUE(errors::Is(err, context::Canceled())) << err.Message();
  EXPECT_EQ(plugin.lastTs, 1000);

  // Already cancelled, with no wait at all: still the context's error.
  SsotGcRound zero(services, std::chrono::nanoseconds(0));
  EXPECT_TRUE(errors::Is(zero(cctx, traceId), context::Canceled()));
}

FakeResult Status(std::string name, std::string value) {
  return FakeResult::Rows({"Variable_name", "Value"}, {{std::move(name), std::move(value)}});
}

TEST_F(Background, ShowStatusLogsThreeCountersInOrder) {
  primary->On("SHOW GLOBAL STATUS LIKE \"Innodb_evicted_map_size\"", Status("Innodb_evicted_map_size", "3"));
  primary->On("SHOW GLOBAL STATUS LIKE \"Innodb_prepared_map_size\"", Status("Innodb_prepared_map_size", "0"));
  primary->On("SHOW GLOBAL STATUS LIKE \"Innodb_purge_trx_id_age\"",
              Status("Innodb_purge_trx_id_age", "18446744073709551615"));
  auto plugin = Make("show_status");
  EXPECT_EQ(plugin->Name(), "show_status");
  ASSERT_FALSE(plugin->Round(ctx, traceId));

  auto entries = log.Entries();
  ASSERT_EQ(entries.size(), 3u);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"Innodb_evicted_map_size", "3"},
      {"Innodb_prepared_map_size", "0"},
      {"Innodb_purge_trx_id_age", "18446744073709551615"},
  };
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(entries[i].level, "INFO");
    EXPECT_EQ(entries[i].message, "Status.");
    EXPECT_EQ(testsupport::FieldOf(entries[i], "status"), want[i].first);
    EXPECT_EQ(testsupport::FieldOf(entries[i], "val"), want[i].second);
  }
  EXPECT_EQ(primary->Statements().size(), 3u);
  ExpectNothingInUse();
}

TEST_F(Background, ShowStatusWarnsAndGoesOn) {
  // The second counter fails in each way; the other two are still reported.
  struct Case {
    FakeResult answer;
    std::string warning;
    bool withError;
  };
  const std::vector<Case> cases = {
      {FakeResult::ServerError(1227, "denied"), "Query status failed.", true},
      {Status("Innodb_prepared_map_size", "-1"), "Scan failed.", true},
      {Status("Innodb_prepared_map_size", "many"), "Scan failed.", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.warning);
    plugintest::World f;
    f.primary->OnPrefix("SHOW GLOBAL STATUS", Status("x", "1"));
    f.primary->On("SHOW GLOBAL STATUS LIKE \"Innodb_prepared_map_size\"", c.answer);
    auto plugin = f.Make("show_status");
    ASSERT_FALSE(plugin->Round(f.ctx, f.traceId));
    auto entries = f.log.Entries();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].message, "Status.");
    EXPECT_EQ(entries[1].level, "WARN");
    EXPECT_EQ(entries[1].message, c.warning);
    EXPECT_EQ(testsupport::FieldOf(entries[1], "status"), "Innodb_prepared_map_size");
    EXPECT_EQ(testsupport::FieldOf(entries[1], "error").has_value(), c.withError);
    EXPECT_EQ(entries[2].message, "Status.");
    EXPECT_EQ(testsupport::FieldOf(entries[2], "status"), "Innodb_purge_trx_id_age");
    f.ExpectNothingInUse();
  }

  // Only a primary out of reach ends the round.
  plugintest::World f;
  f.primary->FailDials(mysql::NewClientError(2003, "down"));
  auto plugin = f.Make("show_status");
  EXPECT_EQ(plugin->Round(f.ctx, f.traceId).Message(), "failed to create connection: client error 2003: down");
}

// A server without the counters (MariaDB has none) is healthy: they are named once, in one warning
// (the plugin's log writes a message once a second: one warning each would name the first alone),
// not every round.
TEST_F(Background, AMissingCounterIsWarnedAboutOnce) {
  primary->OnPrefix("SHOW GLOBAL STATUS", FakeResult::Rows({"Variable_name", "Value"}, {}));
  auto plugin = Make("show_status");
  for (int round = 0; round < 3; round++) ASSERT_FALSE(plugin->Round(ctx, traceId));
  std::vector<std::string> warned;
  for (const auto& e : log.Entries()) {
    if (e.level == "WARN") warned.push_back(e.message + " " + *testsupport::FieldOf(e, "status"));
  }
  EXPECT_EQ(warned, (std::vector<std::string>{"Status not found. Innodb_evicted_map_size, Innodb_prepared_map_size, "
                                              "Innodb_purge_trx_id_age"}));
  EXPECT_EQ(primary->Statements().size(), 9u) << "still asked: it may come";

  // One that comes and goes again is named again.
  log.Clear();
  primary->On("SHOW GLOBAL STATUS LIKE \"Innodb_prepared_map_size\"", Status("Innodb_prepared_map_size", "4"));
  ASSERT_FALSE(plugin->Round(ctx, traceId));
  primary->On("SHOW GLOBAL STATUS LIKE \"Innodb_prepared_map_size\"", FakeResult::Rows({"Variable_name", "Value"}, {}));
  ASSERT_FALSE(plugin->Round(ctx, traceId));
  std::vector<std::string> said;
  for (const auto& e : log.Entries()) {
    said.push_back(e.level + " " + e.message + " " + *testsupport::FieldOf(e, "status"));
  }
  EXPECT_EQ(said, (std::vector<std::string>{"INFO Status. Innodb_prepared_map_size",
                                            "WARN Status not found. Innodb_prepared_map_size"}));
}

}  // namespace
}  // namespace transfer
