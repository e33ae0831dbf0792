#include "pkg/transfer/checks/check_plugins.h"

#include "pkg/transfer/core/clock.h"
#include "pkg/transfer/failure/err.h"
#include "pkg/transfer/failure/failure.h"
#include "pkg/transfer/run/catalogue.h"
#include "tests/support/manual_clock.h"
#include "tests/unit/transfer/checks/fixture.h"

using namespace std::chrono_literals;

namespace transfer {
namespace {

using mysql::FakeResult;
using testsupport::AccountRows;

struct SnapshotPlugins : checkstest::PluginFixture {
  int64_t SnapshotOf(const std::string& text) { return std::stoll(text.substr(strlen("SET innodb_snapshot_seq = "))); }
};

TEST_F(SnapshotPlugins, ReadSnapshotDrawsBetweenTheBoundAndNowAndRaisesItOnRefusal) {
  conf->enable_cts = true;
  server->OnPrefix("/*t*/SELECT", AccountRows({{0, 100, 0}, {1, 100, 0}, {2, 100, 0}}));
  auto plugin = NewPlugin("read_snapshot", p);
  for (int i = 0; i < 20; i++) ASSERT_FALSE(plugin->Round(ctx, "t"));
  const int64_t start = p.tso->Start();
  for (auto& t : server->Texts()) {
    if (!t.starts_with("SET innodb_snapshot_seq")) continue;
    EXPECT_GE(SnapshotOf(t), start);
    EXPECT_LT(SnapshotOf(t), p.tso->Next());
  }
  EXPECT_EQ(p.globals->SnapshotLowerbound(), 0);

  // Every snapshot is refused: the bound rises to the refused timestamp, and never falls.
  server->OnPrefix("SET innodb_snapshot_seq", FakeResult::ServerError(5013, "too old"));
  server->ClearStatements();
  ASSERT_FALSE(plugin->Round(ctx, "t"));
  int64_t refused = 0;
  for (auto& t : server->Texts()) {
    if (t.starts_with("SET innodb_snapshot_seq")) refused = SnapshotOf(t);
  }
  EXPECT_EQ(p.globals->SnapshotLowerbound(), refused);
  EXPECT_EQ(log.Count("Update snapshot_lower_bound"), 1u);
  server->ClearStatements();
  ASSERT_FALSE(plugin->Round(ctx, "t"));
  for (auto& t : server->Texts()) {
    if (t.starts_with("SET innodb_snapshot_seq")) {
      EXPECT_GE(SnapshotOf(t), refused);
    }
  }

  // What the probe finds is judged as every check's is: an inconsistency ends the run.
  server->OnPrefix("SET innodb_snapshot_seq", FakeResult::Ok());
  server->OnPrefix("/*t*/SELECT", AccountRows({{0, 1, 0}, {1, 100, 0}, {2, 100, 0}}));
  errors::Error found = plugin->Round(ctx, "t");
  EXPECT_EQ(Classify(found), FailureClass::kInconsistency) << found.Message();
}

// A lower bound above every timestamp drawn yet is the driver's own fault: the round says so and the
// run ends with it, instead of the process ending under the runner.
TEST_F(SnapshotPlugins, ReadSnapshotAboveEveryTimestampIsAnErrorOfTheRound) {
  conf->enable_cts = true;
  p.globals->TryUpdateSnapshotLowerbound(ctx, p.tso->Next() + (int64_t{1} << 40));
  auto plugin = NewPlugin("read_snapshot", p);
  const errors::Error err = plugin->Round(ctx, "t");
  EXPECT_TRUE(err.Message().starts_with("current < base: current ")) << err.Message();
  EXPECT_EQ(Classify(err), FailureClass::kError);
  EXPECT_TRUE(EndsRun(err, Classify(err), true));
  EXPECT_TRUE(server->Texts().empty()) << "nothing is read at a snapshot drawn from an empty range";
}

TEST_F(SnapshotPlugins, ReadTooOldSnapshotRequiresARefusalBelowTheBound) {
  conf->enable_cts = true;
  const int64_t bound = p.tso->Start() + 64 * 1000;
  p.globals->TryUpdateSnapshotLowerbound(ctx, bound);
  auto plugin = NewPlugin("read_too_old_snapshot", p);

  server->OnPrefix("/*t*/SELECT", AccountRows({{0, 100, 0}, {1, 100, 0}, {2, 100, 0}}));
  errors::Error served = plugin->Round(ctx, "t");
  EXPECT_EQ(served.Message(), "snapshot should be too old");
  EXPECT_EQ(Classify(served), FailureClass::kInconsistency);
  for (auto& t : server->Texts()) {
    if (t.starts_with("SET innodb_snapshot_seq")) {
      EXPECT_GE(SnapshotOf(t), p.tso->Start());
      EXPECT_LT(SnapshotOf(t), bound);
    }
  }
  // A read the end of the run cut short was not served either, however the server answered it.
  {
    auto [stopped, stop] = context::WithCancel(ctx);
    stop();
    server->OnPrefix("/*t*/SELECT", FakeResult::ServerError(1317, "Query execution was interrupted"));
    const errors::Error cut = plugin->Round(stopped, "t");
    EXPECT_FALSE(IsInconsistency(cut)) << cut.Message();
  }
  // A statement refused for another reason is no read served.
  server->OnPrefix("SET innodb_snapshot_seq", FakeResult::ServerError(1193, "unknown system variable"));
  const errors::Error refused = plugin->Round(ctx, "t");
  EXPECT_FALSE(IsInconsistency(refused)) << refused.Message();
  server->OnPrefix("SET innodb_snapshot_seq", FakeResult::Ok());
  // A server that cannot be read has not served the old snapshot: no inconsistency.
  server->OnPrefix("/*t*/SELECT", FakeResult::ServerError(1146, "other failure"));
  errors::Error failed = plugin->Round(ctx, "t");
  EXPECT_TRUE(IsReadFailure(failed)) << failed.Message();
  EXPECT_NE(Classify(failed), FailureClass::kInconsistency);
  server->OnPrefix("/*t*/SELECT", FakeResult::ServerError(5013, "too old"));
  EXPECT_FALSE(plugin->Round(ctx, "t"));
}

TEST_F(SnapshotPlugins, ReadTooOldSnapshotWaitsWhileNothingWasRefused) {
  auto plugin = NewPlugin("read_too_old_snapshot", p);
  auto clock = std::make_shared<testsupport::ManualClock>();
  EXPECT_FALSE(clock->Drive([&] { return plugin->Round(WithClock(ctx, clock), "t"); }));
  EXPECT_EQ(clock->Now() - testsupport::ManualClock::kStart, 3s);
  EXPECT_TRUE(server->Texts().empty());
}

TEST_F(SnapshotPlugins, ReadLongLogsItsRoundButLeavesItsFailureToTheRunner) {
  conf->enable_cts = true;
  server->OnPrefix("/*t*/SELECT", AccountRows({{0, 100, 0}, {1, 100, 0}, {2, 100, 0}}));
  conf->read_long.interval = 5ms;
  conf->read_long.total = 20ms;
  auto plugin = NewPlugin("read_long", p);
  EXPECT_FALSE(plugin->Round(ctx, "t"));
  EXPECT_EQ(log.Count("Read long start.\t{\"ts\": "), 1u);
  EXPECT_EQ(log.Count("Read long success.\t{\"ts\": "), 1u);

  server->OnPrefix("/*t*/SELECT", AccountRows({{0, 1, 0}, {1, 100, 0}, {2, 100, 0}}));
  EXPECT_TRUE(IsInconsistency(plugin->Round(ctx, "t")));
  // The runner logs a failed round once, with its class; the plugin adds no line of its own.
  EXPECT_EQ(log.Count("Read long success."), 1u);
  EXPECT_EQ(log.Count("\tERROR\t"), 0u);

  auto [cctx, cancel] = context::WithCancel(ctx);
  cancel();
  EXPECT_TRUE(errors::Is(plugin->Round(cctx, "t"), context::Canceled()));
  EXPECT_EQ(log.Count("\tERROR\t"), 0u);
}

TEST_F(SnapshotPlugins, CheckPluginsNameThemselves) {
  for (std::string_view name : {"check_balance", "session_hint", "flashback_query", "flashback_session_hint",
                                "read_snapshot", "read_too_old_snapshot", "read_long"}) {
    SCOPED_TRACE(name);
    auto plugin = NewPlugin(name, p);
    ASSERT_TRUE(plugin);
    EXPECT_EQ(plugin->Name(), name);
    EXPECT_FALSE(plugin->MovesMoney());
    EXPECT_FALSE(plugin->Background());
  }
}

TEST_F(SnapshotPlugins, FlashbackPluginWaitsOnceBeforeItsFirstRead) {
  conf->flashback_query.min_seconds = 0;
  conf->flashback_query.max_seconds = 1;
  server->OnPrefix("/*t*/SELECT", AccountRows({{0, 100, 0}, {1, 100, 0}, {2, 100, 0}}));
  auto plugin = NewPlugin("flashback_query", p);
  auto clock = std::make_shared<testsupport::ManualClock>();
  const context::Context timed = WithClock(ctx, clock);
  EXPECT_FALSE(clock->Drive([&] { return plugin->Round(timed, "t"); }));
  EXPECT_EQ(clock->Now() - testsupport::ManualClock::kStart, 1s);
  EXPECT_FALSE(plugin->Round(timed, "t")) << "the second round reads at once";
  EXPECT_EQ(clock->Now() - testsupport::ManualClock::kStart, 1s);
}

}  // namespace
}  // namespace transfer
