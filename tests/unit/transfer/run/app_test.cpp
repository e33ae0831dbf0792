#include "pkg/transfer/run/app.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <set>

#include "pkg/logutils/ctx.h"
#include "pkg/mysql/errors.h"
#include "pkg/transfer/core/err.h"
#include "pkg/transfer/core/failure.h"
#include "pkg/transfer/core/config.h"
#include "tests/support/log_capture.h"
#include "tests/unit/transfer/run/stuck_plugin.h"

using namespace std::chrono_literals;

namespace transfer {
namespace {

// Succeeds `okRounds` times, then fails with `failure` (when set) or keeps succeeding.
class ScriptedPlugin : public Plugin {
 public:
  ScriptedPlugin(std::string name, int okRounds, errors::Error failure)
      : name_(std::move(name)), okRounds_(okRounds), failure_(std::move(failure)) {}
  std::string_view Name() const override { return name_; }
  errors::Error Round(const context::Context& ctx, const std::string& id) override {
    ids.insert(id);
    logutils::FromContext(ctx).Info("round");
    if (failure_ && rounds >= okRounds_) return failure_;
    rounds++;
    std::this_thread::sleep_for(1ms);
    return {};
  }
  std::set<std::string> ids;
  int rounds = 0;

 private:
  std::string name_;
  int okRounds_;
  errors::Error failure_;
};

TEST(App, EmptyRunReturnsAtOnce) {
  Config conf;
  Metrics metrics;
  App app(conf, metrics);
  testsupport::LogCapture log;
  auto ctx = logutils::WithLogger(context::Context(), log.Logger());
  EXPECT_FALSE(app.Run(ctx));
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_NE(log.Lines()[0].find("\tApp start"), std::string::npos);
  EXPECT_EQ(log.Lines()[0].find("plugin"), std::string::npos);
}

TEST(App, FirstFailureStopsAllAndCountsOnlySuccesses) {
  Config conf;
  Metrics metrics;
  App app(conf, metrics);
  errors::Error boom = errors::New("boom");
  std::vector<ScriptedPlugin*> workers;
  for (int i = 0; i < 3; i++) {
    auto p = std::make_unique<ScriptedPlugin>("check_balance", 0, errors::Error());
    workers.push_back(p.get());
    app.Register(std::move(p));
  }
  auto failing = std::make_unique<ScriptedPlugin>("transfer_basic", 5, boom);
  ScriptedPlugin* failer = failing.get();
  app.Register(std::move(failing));

  std::atomic<int> failures{0};
  testsupport::LogCapture log;
  auto ctx = logutils::WithLogger(context::Context(), log.Logger());
  // Handed to Run, so that no worker can fail before it is in place.
  errors::Error err = app.Run(ctx, [&] { failures++; });
  EXPECT_TRUE(errors::Is(err, boom)) << err.Message();
  EXPECT_EQ(failures.load(), 1);

  auto counts = metrics.CopyAndReset();
  EXPECT_EQ(counts.at("transfer_basic"), 5u);
  uint64_t checks = 0;
  for (auto* w : workers) checks += w->rounds;
  EXPECT_EQ(counts.at("check_balance"), checks);

  // One trace id per worker, kept for all its rounds, different between workers.
  std::set<std::string> all;
  for (auto* w : workers) {
    ASSERT_EQ(w->ids.size(), 1u);
    all.insert(*w->ids.begin());
  }
  ASSERT_EQ(failer->ids.size(), 1u);
  all.insert(*failer->ids.begin());
  EXPECT_EQ(all.size(), 4u);
  for (auto& id : all) EXPECT_EQ(id.size(), 20u);

  // Every entry of a plugin carries its name and trace id.
  for (auto& l : log.Lines()) {
    if (l.find("\tround") == std::string::npos) continue;
    EXPECT_NE(l.find("\"plugin\": \""), std::string::npos) << l;
    EXPECT_NE(l.find("\"trace_id\": \""), std::string::npos) << l;
  }
}

TEST(App, CancelledFromOutsideReturnsCancellation) {
  Config conf;
  Metrics metrics;
  App app(conf, metrics);
  app.Register(std::make_unique<ScriptedPlugin>("read_long", 0, errors::Error()));
  auto [ctx, cancel] = context::WithCancel(context::Context());
  std::thread stopper([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  errors::Error err = app.Run(ctx);
  stopper.join();
  EXPECT_TRUE(errors::Is(err, context::Canceled()));
}

TEST(App, AFailureAtTheFirstRoundReachesTheHandler) {
  Config conf;
  Metrics metrics;
  App app(conf, metrics);
  for (int i = 0; i < 8; i++) app.Register(std::make_unique<ScriptedPlugin>("transfer_basic", 0, errors::New("x")));
  std::atomic<int> failures{0};
  EXPECT_TRUE(app.Run(context::Context(), [&] { failures++; }));
  EXPECT_EQ(failures.load(), 1);
}

TEST(App, ProgressShowsRoundsAndWhatEachWorkerWaitsOn) {
  Config conf;
  Metrics metrics;
  App app(conf, metrics);
  app.Register(std::make_unique<runtest::StuckPlugin>("transfer_basic", "XA PREPARE 'XID_1'"));
  app.Register(std::make_unique<ScriptedPlugin>("check_balance", 0, errors::Error()));
  auto [ctx, cancel] = context::WithCancel(context::Context());
  std::thread runner([&, c = ctx] { (void)app.Run(c); });
  std::vector<WorkerProgress> seen;
  for (int i = 0; i < 1000; i++) {
    seen = app.Progress();
    if (!seen[0].activity.what.empty() && seen[1].rounds > 0) break;
    std::this_thread::sleep_for(5ms);
  }
  cancel();
  runner.join();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].plugin, "transfer_basic");
  EXPECT_EQ(seen[0].rounds, 0u);
  EXPECT_EQ(seen[0].activity.what, "XA PREPARE 'XID_1'");
  EXPECT_EQ(seen[1].plugin, "check_balance");
  EXPECT_GT(seen[1].rounds, 0u);
  EXPECT_TRUE(app.Progress()[0].activity.what.empty()) << "the note ends with its wait";
}

// Each round's outcome from a script indexed by the round's number; the last entry repeats.
class FaultyPlugin : public Plugin {
 public:
  FaultyPlugin(std::string name, bool movesMoney, std::vector<errors::Error> script)
      : name_(std::move(name)), moves_(movesMoney), script_(std::move(script)) {}
  std::string_view Name() const override { return name_; }
  bool MovesMoney() const override { return moves_; }
  errors::Error Round(const context::Context&, const std::string&) override {
    const size_t i = std::min<size_t>(rounds.fetch_add(1), script_.size() - 1);
    times.push_back(std::chrono::steady_clock::now());
    return script_[i];
  }
  std::atomic<size_t> rounds{0};
  std::vector<std::chrono::steady_clock::time_point> times;

 private:
  std::string name_;
  bool moves_;
  std::vector<errors::Error> script_;
};

const errors::Error kRefused = mysql::NewClientError(2003, "Can't connect to server on '127.0.0.1'");
const errors::Error kDeadlock = mysql::NewServerError(1213, "40001", "Deadlock found when trying to get lock");

// Runs until `until` holds (checked every few milliseconds) and then stops the run from outside.
errors::Error RunUntil(App& app, const context::Context& base, const std::function<bool()>& until) {
  auto [ctx, cancel] = context::WithCancel(base);
  std::thread stopper([&, c = cancel] {
    for (int i = 0; i < 2000 && !until(); i++) std::this_thread::sleep_for(5ms);
    c();
  });
  errors::Error err = app.Run(ctx);
  stopper.join();
  return err;
}

TEST(App, WithKeepGoingFaultsAreCountedByClassAndTheRunGoesOn) {
  Config conf;
  conf.keep_going = true;
  conf.give_up_after = 1h;
  Metrics metrics;
  App app(conf, metrics);
  auto lost = mysql::NewBadConn(mysql::NewClientError(2013, "Lost connection"));
  auto owned = std::make_unique<FaultyPlugin>(
      "transfer_basic", true,
      std::vector<errors::Error>{kRefused, kRefused, kRefused, kDeadlock, MarkCommitSent(lost), errors::Error()});
  FaultyPlugin* plugin = owned.get();
  app.Register(std::move(owned));
  testsupport::LogCapture log;
  auto ctx = logutils::WithLogger(context::Context(), log.Logger());
  errors::Error err = RunUntil(app, ctx, [&] { return plugin->rounds.load() > 20; });
  EXPECT_TRUE(errors::Is(err, context::Canceled())) << err.Message();

  Metrics::FailureCounts want{};
  want[static_cast<size_t>(FailureClass::kUnavailable)] = 3;
  want[static_cast<size_t>(FailureClass::kAborted)] = 1;
  want[static_cast<size_t>(FailureClass::kIndeterminate)] = 1;
  EXPECT_EQ(metrics.FailureTotals().at("transfer_basic"), want);
  // Backed off after each of the five failures, 10 ms doubling, each pause at least half of it.
  ASSERT_GE(plugin->times.size(), 6u);
  EXPECT_GE(plugin->times[5] - plugin->times[0], (5 + 10 + 20 + 40 + 80) * 1ms);
  // And started over after the first success: the rounds that follow do not wait.
  EXPECT_LT(plugin->times[20] - plugin->times[6], 100ms);
}

TEST(App, WithoutKeepGoingTheFirstFaultEndsTheRunAndIsNamed) {
  Config conf;
  Metrics metrics;
  App app(conf, metrics);
  app.Register(std::make_unique<FaultyPlugin>("transfer_basic", true, std::vector<errors::Error>{kDeadlock, kRefused}));
  std::atomic<int> failures{0};
  errors::Error err = app.Run(context::Context(), [&] { failures++; });
  // The deadlock was retried; the unreachable server ended the run, as unavailable.
  EXPECT_TRUE(errors::Is(err, kRefused)) << err.Message();
  EXPECT_EQ(failures.load(), 1);
  EXPECT_EQ(Verdict(err), "Test stopped (unavailable: the server could not be reached), no inconsistency found:");
  const auto totals = metrics.FailureTotals().at("transfer_basic");
  EXPECT_EQ(totals[static_cast<size_t>(FailureClass::kAborted)], 1u);
  EXPECT_EQ(totals[static_cast<size_t>(FailureClass::kUnavailable)], 1u);
}

TEST(App, WithKeepGoingAnInconsistencyStillEndsTheRun) {
  Config conf;
  conf.keep_going = true;
  conf.give_up_after = 1h;
  Metrics metrics;
  App app(conf, metrics);
  app.Register(std::make_unique<FaultyPlugin>("transfer_basic", true, std::vector<errors::Error>{kRefused, {}}));
  app.Register(std::make_unique<FaultyPlugin>(
      "check_balance", false, std::vector<errors::Error>{kRefused, kRefused, NewInconsistency("check ssot failed")}));
  errors::Error err = app.Run(context::Context());
  EXPECT_EQ(err.Message(), "check ssot failed");
  EXPECT_EQ(Verdict(err), "Test failed.");
}

TEST(App, WithKeepGoingNoSuccessfulTransferForGiveUpAfterEndsTheRun) {
  Config conf;
  conf.keep_going = true;
  conf.give_up_after = 300ms;
  Metrics metrics;
  App app(conf, metrics);
  app.Register(std::make_unique<FaultyPlugin>("transfer_simple", true, std::vector<errors::Error>{kRefused}));
  // Checks that succeed say nothing about whether money can move.
  app.Register(std::make_unique<FaultyPlugin>("check_balance", false, std::vector<errors::Error>{{}}));
  const auto start = std::chrono::steady_clock::now();
  errors::Error err = app.Run(context::Context());
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(Classify(err), FailureClass::kUnavailable);
  EXPECT_EQ(err.Message().find("unavailable for 300ms: no transfer round succeeded in that time; the last failure: "
                               "client error 2003"),
            0u)
      << err.Message();
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 5s);
}

// A span shorter than the gap between two successes is no reason to give up while transfers succeed;
// rounds that hang without failing give up with words of their own.
TEST(App, GivingUpNeedsASpanWithoutAnySuccess) {
  Config conf;
  conf.keep_going = true;
  conf.give_up_after = 1ns;
  Metrics metrics;
  App app(conf, metrics);
  auto moving = std::make_unique<FaultyPlugin>("transfer_simple", true, std::vector<errors::Error>{{}});
  FaultyPlugin* mover = moving.get();
  app.Register(std::move(moving));
  const errors::Error err = RunUntil(app, context::Context(), [&] { return mover->rounds >= 20000; });
  EXPECT_TRUE(errors::Is(err, context::Canceled())) << err.Message();

  // A transfer that hangs without failing.
  class HungTransfer final : public Plugin {
   public:
    std::string_view Name() const override { return "transfer_basic"; }
    bool MovesMoney() const override { return true; }
    errors::Error Round(const context::Context& ctx, const std::string&) override {
      context::SleepFor(ctx, std::chrono::hours(1));
      return ctx.Err();
    }
  };
  Config hung = conf;
  hung.give_up_after = 50ms;
  Metrics m2;
  App stuck(hung, m2);
  stuck.Register(std::make_unique<HungTransfer>());
  const errors::Error gaveUp = stuck.Run(context::Context());
  EXPECT_EQ(gaveUp.Message(), "unavailable for 50ms: no transfer round completed in that time");
  EXPECT_EQ(Verdict(gaveUp),
            "Test stopped (unavailable: no transfer round completed for 50ms), no inconsistency found:");
}

TEST(App, AFailingCheckNeverSpinsAndWritesAboutOneLineASecond) {
  Config conf;
  Metrics metrics;
  App app(conf, metrics);
  auto owned = std::make_unique<FaultyPlugin>(
      "check_cdc", false, std::vector<errors::Error>{ReadFailed("create trx failed", kRefused)});
  FaultyPlugin* plugin = owned.get();
  app.Register(std::move(owned));
  testsupport::LogCapture log;
  auto ctx = logutils::WithLogger(context::Context(), log.Logger());
  const auto start = std::chrono::steady_clock::now();
  // Even without keep_going, a check that cannot read does not end the run.
  errors::Error err = RunUntil(app, ctx, [&] { return std::chrono::steady_clock::now() - start > 1500ms; });
  EXPECT_TRUE(errors::Is(err, context::Canceled())) << err.Message();
  // 10 + 20 + ... + 640 ms of pauses leave room for at most nine rounds in 1.5 seconds.
  EXPECT_LE(plugin->rounds.load(), 9u);
  EXPECT_GE(plugin->rounds.load(), 3u);
  size_t logged = 0;
  for (const auto& l : log.Lines()) {
    if (l.find("\tRound failed.\t") == std::string::npos) continue;
    logged++;
    EXPECT_NE(l.find(R"("class": "unavailable")"), std::string::npos) << l;
    EXPECT_NE(l.find("create trx failed: client error 2003"), std::string::npos) << l;
    EXPECT_LE(std::count(l.begin(), l.end(), '\n'), 1) << "no stack trace";
  }
  EXPECT_GE(logged, 1u);
  EXPECT_LE(logged, 3u);
}

}  // namespace
}  // namespace transfer

