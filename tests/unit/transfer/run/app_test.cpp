#include "pkg/transfer/run/app.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <set>

#include "pkg/logutils/ctx.h"
#include "pkg/mysql/errors.h"
#include "pkg/transfer/core/config.h"
#include "pkg/transfer/core/pause.h"
#include "pkg/transfer/failure/err.h"
#include "pkg/transfer/failure/failure.h"
#include "pkg/transfer/txn/transfer_plugins.h"
#include "tests/support/eventually.h"
#include "tests/support/log_capture.h"
#include "tests/support/manual_clock.h"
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
    // The set and the counter below are plain, unsynchronised fields: Round changes them during
    // the run, and the tests look at them only once Run has returned.
    ids.insert(id);
    logutils::FromContext(ctx).Info("round");
    // The failing call does not raise the counter. With okRounds 5, calls one to five succeed and
    // the sixth fails with rounds still at 5; without a failure set, okRounds has no effect.
    if (failure_ && rounds >= okRounds_) return failure_;
    rounds++;
    // Keeps a worker that always succeeds from looping flat out and flooding the log until the run
    // is stopped.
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

// With no plugins registered, Run must return without an error by itself, although nothing cancels
// its context.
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

  const auto counts = metrics.Totals();
  EXPECT_EQ(counts.at("transfer_basic").Rounds(), 5u);
  uint64_t checks = 0;
  for (auto* w : workers) checks += w->rounds;
  EXPECT_EQ(counts.at("check_balance").Rounds(), checks);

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
  // The thread gets its own copy of cancel. The plugin never fails, so this call is what ends the
  // run.
  std::thread stopper([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  errors::Error err = app.Run(ctx);
  // A std::thread that is still joinable when destroyed terminates the program, so the join comes
  // before the check.
  stopper.join();
  EXPECT_TRUE(errors::Is(err, context::Canceled()));
}

// All eight workers fail on their very first call, so several failures can arrive almost together,
// and the handler must still fire just once.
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
  // Run blocks, so it gets a thread of its own while the test polls Progress from this one.
  std::thread runner([&, c = ctx] { (void)app.Run(c); });
  std::vector<WorkerProgress> seen;
  // Waits up to about 5 seconds (1000 times 5 ms) for both conditions to hold in the same
  // snapshot. Entries come in the order of registration, so index 0 is the stuck worker.
  for (int i = 0; i < 1000; i++) {
    seen = app.Progress();
    if (!seen[0].activity.what.empty() && seen[1].rounds > 0) break;
    std::this_thread::sleep_for(5ms);
  }
  // Cancelled before any check, so that the runner can be joined even if the wait above ran out.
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
  errors::Error Round(const context::Context& ctx, const std::string&) override {
    const size_t i = std::min<size_t>(rounds.fetch_add(1), script_.size() - 1);
    times.push_back(ClockOf(ctx)->Now());
    return script_[i];
  }
  std::atomic<size_t> rounds{0};
  std::vector<Clock::TimePoint> times;

 private:
  std::string name_;
  bool moves_;
  std::vector<errors::Error> script_;
};

// The tests below expect this one to be classed as unavailable and the deadlock as aborted.
const errors::Error kRefused = mysql::NewClientError(2003, "Can't connect to server on '127.0.0.1'");
const errors::Error kDeadlock = mysql::NewServerError(1213, "40001", "Deadlock found when trying to get lock");

// A runner on a manual clock; with keep_going and that give_up_after when `giveUpAfter` is given.
struct OnClock {
  explicit OnClock(std::optional<std::chrono::nanoseconds> giveUpAfter = std::nullopt) {
    conf.keep_going = giveUpAfter.has_value();
    if (giveUpAfter) conf.give_up_after = *giveUpAfter;
  }
  Config conf;
  Metrics metrics;
  std::shared_ptr<testsupport::ManualClock> clock = std::make_shared<testsupport::ManualClock>();
  App app{conf, metrics, clock};
};

// Runs on `clock` until the run ends or `until` holds, then stops it from outside. Time moves to
// the next wake-up whenever `sleepers` threads sleep on the clock (the workers that pause and the
// give-up watch), so every pause passes at once and in order, however busy the machine is.
errors::Error RunOnClock(App& app, const context::Context& base, testsupport::ManualClock& clock, size_t sleepers,
                         const std::function<bool()>& until = [] { return false; }) {
  auto [ctx, cancel] = context::WithCancel(base);
  std::atomic<bool> ended{false};
  errors::Error err;
  std::thread runner([&, c = ctx] {
    err = app.Run(c);
    ended = true;
  });
  EXPECT_TRUE(clock.StepUntil([&] { return ended.load() || until(); }, sleepers)) << "the run stopped sleeping";
  cancel();
  runner.join();
  return err;
}

TEST(App, WithKeepGoingFaultsAreCountedByClassAndTheRunGoesOn) {
  OnClock r(1h);
  auto lost = mysql::NewBadConn(mysql::NewClientError(2013, "Lost connection"));
  auto owned = std::make_unique<FaultyPlugin>(
      "transfer_basic", true,
      std::vector<errors::Error>{kRefused, kRefused, kRefused, kDeadlock, MarkCommitSent(lost), errors::Error()});
  FaultyPlugin* plugin = owned.get();
  r.app.Register(std::move(owned));
  testsupport::LogCapture log;
  auto ctx = logutils::WithLogger(context::Context(), log.Logger());
  // The worker and the give-up watch.
  errors::Error err = RunOnClock(r.app, ctx, *r.clock, 2, [&] { return plugin->rounds.load() > 20; });
  EXPECT_TRUE(errors::Is(err, context::Canceled())) << err.Message();

  FailureCounts want{};
  want[static_cast<size_t>(FailureClass::kUnavailable)] = 3;
  want[static_cast<size_t>(FailureClass::kAborted)] = 1;
  want[static_cast<size_t>(FailureClass::kIndeterminate)] = 1;
  EXPECT_EQ(r.metrics.Totals().at("transfer_basic").failures, want);
  // Backed off after each of the five failures, 10 ms doubling, each pause at least half of it.
  ASSERT_GE(plugin->times.size(), 6u);
  EXPECT_GE(plugin->times[5] - plugin->times[0], (5 + 10 + 20 + 40 + 80) * 1ms);
  EXPECT_LE(plugin->times[5] - plugin->times[0], (10 + 20 + 40 + 80 + 160) * 1ms);
  // And started over after the first success: the rounds that follow do not wait.
  EXPECT_EQ(plugin->times[20], plugin->times[6]);
}

TEST(App, WithoutKeepGoingTheFirstFaultEndsTheRunAndIsNamed) {
  OnClock r;
  r.app.Register(std::make_unique<FaultyPlugin>("transfer_basic", true, std::vector<errors::Error>{kDeadlock, kRefused}));
  std::atomic<int> failures{0};
  errors::Error err;
  std::thread runner([&] { err = r.app.Run(context::Context(), [&] { failures++; }); });
  ASSERT_TRUE(r.clock->AwaitSleepers(1)) << "the deadlock is backed off";
  r.clock->AdvanceToNextWake();
  runner.join();
  // The deadlock was retried; the unreachable server ended the run, as unavailable.
  EXPECT_TRUE(errors::Is(err, kRefused)) << err.Message();
  EXPECT_EQ(failures.load(), 1);
  EXPECT_EQ(Verdict(err), "Test stopped (unavailable: the server could not be reached), no inconsistency found:");
  const auto totals = r.metrics.Totals().at("transfer_basic").failures;
  EXPECT_EQ(totals[static_cast<size_t>(FailureClass::kAborted)], 1u);
  EXPECT_EQ(totals[static_cast<size_t>(FailureClass::kUnavailable)], 1u);
}

TEST(App, WithKeepGoingAnInconsistencyStillEndsTheRun) {
  OnClock r(1h);
  r.app.Register(std::make_unique<FaultyPlugin>("transfer_basic", true, std::vector<errors::Error>{kRefused, {}}));
  r.app.Register(std::make_unique<FaultyPlugin>(
      "check_balance", false, std::vector<errors::Error>{kRefused, kRefused, NewInconsistency("check ssot failed")}));
  // The transfer, once it succeeds, never sleeps again: only the check and the give-up watch do.
  errors::Error err = RunOnClock(r.app, context::Context(), *r.clock, 2);
  EXPECT_EQ(err.Message(), "check ssot failed");
  EXPECT_EQ(Verdict(err), "Test failed.");
}

TEST(App, WithKeepGoingNoSuccessfulTransferForGiveUpAfterEndsTheRun) {
  OnClock r(300ms);
  r.app.Register(std::make_unique<FaultyPlugin>("transfer_simple", true, std::vector<errors::Error>{kRefused}));
  // Checks that succeed say nothing about whether money can move.
  r.app.Register(std::make_unique<FaultyPlugin>("check_balance", false, std::vector<errors::Error>{{}}));
  const auto start = r.clock->Now();
  // The failing transfer and the give-up watch sleep; the check never does.
  errors::Error err = RunOnClock(r.app, context::Context(), *r.clock, 2);
  const auto took = r.clock->Now() - start;
  EXPECT_EQ(Classify(err), FailureClass::kUnavailable);
  EXPECT_EQ(err.Message().find("unavailable for 300ms: no transfer round succeeded in that time; the last failure: "
                               "client error 2003"),
            0u)
      << err.Message();
  EXPECT_GE(took, 300ms);
  EXPECT_LE(took, 300ms + 75ms) << "the watch looks every quarter of the span";
}

// A span shorter than the gap between two successes is no reason to give up while transfers succeed;
// rounds that hang without failing give up with words of their own.
TEST(App, GivingUpNeedsASpanWithoutAnySuccess) {
  OnClock r(1ns);
  auto moving = std::make_unique<FaultyPlugin>("transfer_simple", true, std::vector<errors::Error>{{}});
  FaultyPlugin* mover = moving.get();
  r.app.Register(std::move(moving));
  // Between two looks of the watch (it sleeps whenever this is asked) at least one more transfer
  // succeeds: a round begun after the look has ended the one before it.
  int looks = 0;
  const errors::Error err = RunOnClock(r.app, context::Context(), *r.clock, 1, [&] {
    const size_t at = mover->rounds.load();
    const auto giveUp = std::chrono::steady_clock::now() + 10s;  // the run may have ended
    while (mover->rounds.load() < at + 2 && std::chrono::steady_clock::now() < giveUp) std::this_thread::yield();
    return ++looks >= 200;
  });
  EXPECT_TRUE(errors::Is(err, context::Canceled())) << err.Message();

  // A transfer that hangs without failing.
  class HungTransfer final : public Plugin {
   public:
    std::string_view Name() const override { return "transfer_basic"; }
    bool MovesMoney() const override { return true; }
    errors::Error Round(const context::Context& ctx, const std::string&) override {
      Pause(ctx, std::chrono::hours(1));
      return ctx.Err();
    }
  };
  Config hung = r.conf;
  hung.give_up_after = 50ms;
  Metrics m2;
  App stuck(hung, m2, r.clock);
  stuck.Register(std::make_unique<HungTransfer>());
  const errors::Error gaveUp = RunOnClock(stuck, context::Context(), *r.clock, 2);
  EXPECT_EQ(gaveUp.Message(), "unavailable for 50ms: no transfer round completed in that time");
  EXPECT_EQ(Verdict(gaveUp),
            "Test stopped (unavailable: no transfer round completed for 50ms), no inconsistency found:");
}

TEST(App, AFailingCheckNeverSpinsAndWritesAboutOneLineASecond) {
  OnClock r;
  auto owned = std::make_unique<FaultyPlugin>(
      "check_cdc", false, std::vector<errors::Error>{ReadFailed("create trx failed", kRefused)});
  FaultyPlugin* plugin = owned.get();
  r.app.Register(std::move(owned));
  testsupport::LogCapture log;
  auto ctx = logutils::WithLogger(context::Context(), log.Logger());
  const auto start = r.clock->Now();
  // Even without keep_going, a check that cannot read does not end the run.
  errors::Error err = RunOnClock(r.app, ctx, *r.clock, 1, [&] { return r.clock->Now() - start > 1500ms; });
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

// Draws each round's move as the transfer rounds do, keeps it, and fails every `failEvery`-th round
// as a deadlock (so that the backoff draws its jitter and the timing changes); once it holds
// `rounds` moves, waits for the end of the run.
class DrawingPlugin : public Plugin {
 public:
  DrawingPlugin(std::string name, const Config& conf, size_t rounds, size_t failEvery)
      : name_(std::move(name)), conf_(conf), rounds_(rounds), failEvery_(failEvery) {}
  std::string_view Name() const override { return name_; }
  bool MovesMoney() const override { return true; }
  errors::Error Round(const context::Context& ctx, const std::string&) override {
    if (done.load()) {
      context::SleepFor(ctx, std::chrono::hours(1));
      return ctx.Err();
    }
    auto m = DrawMove(conf_);
    if (!m) return m.error();
    moves.push_back(*m);
    if (moves.size() == rounds_) done = true;
    if (failEvery_ > 0 && moves.size() % failEvery_ == 0) return kDeadlock;
    return {};
  }
  std::vector<Move> moves;
  std::atomic<bool> done{false};

 private:
  const std::string name_;
  const Config& conf_;
  const size_t rounds_;
  const size_t failEvery_;
};

// The moves of each worker (two instances of two plugins, in registration order) in a run with
// `seed`; `failEvery` > 0 makes the workers fail now and then.
std::vector<std::vector<Move>> MovesOfARun(int64_t seed, size_t failEvery) {
  Config conf;
  conf.row_count = 1000;
  conf.seed = seed;
  Metrics metrics;
  App app(conf, metrics);
  std::vector<DrawingPlugin*> plugins;
  for (const char* name : {"transfer_basic", "transfer_simple", "transfer_basic", "transfer_simple"}) {
    auto p = std::make_unique<DrawingPlugin>(name, conf, 40, failEvery);
    plugins.push_back(p.get());
    app.Register(std::move(p));
  }
  auto [ctx, cancel] = context::WithCancel(context::Context());
  std::thread runner([&, c = ctx] { EXPECT_TRUE(errors::Is(app.Run(c), context::Canceled())); });
  testsupport::Eventually([&] { return std::ranges::all_of(plugins, [](auto* p) { return p->done.load(); }); });
  cancel();
  runner.join();
  std::vector<std::vector<Move>> out;
  for (auto* p : plugins) out.push_back(p->moves);
  return out;
}

TEST(App, TheSameSeedDrawsTheSameMovesPerWorkerWhateverTheTiming) {
  const std::vector<std::vector<Move>> first = MovesOfARun(7, 0);
  ASSERT_EQ(first.size(), 4u);
  for (const auto& moves : first) {
    ASSERT_EQ(moves.size(), 40u);
    for (const Move& m : moves) {
      EXPECT_NE(m.src, m.dst);
      EXPECT_EQ(m.amount, 1);
    }
  }
  // Failures, their backoff and its jitter shift the threads' timing, not their draws.
  EXPECT_EQ(MovesOfARun(7, 3), first);
  // Every worker draws a sequence of its own, and another seed draws others.
  for (size_t i = 0; i < first.size(); i++) {
    for (size_t j = i + 1; j < first.size(); j++) EXPECT_NE(first[i], first[j]) << i << " " << j;
  }
  const std::vector<std::vector<Move>> other = MovesOfARun(8, 0);
  for (size_t i = 0; i < first.size(); i++) EXPECT_NE(other[i], first[i]) << i;
}

TEST(App, TheStartSaysTheSeed) {
  Config conf;
  conf.seed = 123456789;
  Metrics metrics;
  App app(conf, metrics);
  testsupport::LogCapture log;
  EXPECT_FALSE(app.Run(logutils::WithLogger(context::Context(), log.Logger())));
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_NE(log.Lines()[0].find(R"("seed": 123456789)"), std::string::npos) << log.Lines()[0];
}

}  // namespace
}  // namespace transfer
