#include "pkg/transfer/app.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>

#include "pkg/logutils/ctx.h"
#include "pkg/transfer/config.h"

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

struct Lines {
  std::mutex mu;
  std::vector<std::string> all;
  logging::Logger Logger() {
    return logging::Logger::Development([this](std::string_view l) {
      std::lock_guard lk(mu);
      all.emplace_back(l);
    });
  }
};

TEST(App, EmptyRunReturnsAtOnce) {
  Config conf;
  Metrics metrics;
  App app(conf, metrics);
  Lines lines;
  auto ctx = logutils::WithLogger(context::Context(), lines.Logger());
  EXPECT_FALSE(app.Run(ctx));
  ASSERT_EQ(lines.all.size(), 1u);
  EXPECT_NE(lines.all[0].find("\tApp start"), std::string::npos);
  EXPECT_EQ(lines.all[0].find("plugin"), std::string::npos);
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
  Lines lines;
  auto ctx = logutils::WithLogger(context::Context(), lines.Logger());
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
  for (auto& l : lines.all) {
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

// Blocks in a noted wait until the run is cancelled.
class WaitingPlugin : public Plugin {
 public:
  std::string_view Name() const override { return "transfer_basic"; }
  errors::Error Round(const context::Context& ctx, const std::string&) override {
    const context::Doing doing = context::Note(ctx, "XA PREPARE 'XID_1'");
    context::SleepFor(ctx, 1h);
    return ctx.Err();
  }
};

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
  app.Register(std::make_unique<WaitingPlugin>());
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

}  // namespace
}  // namespace transfer
