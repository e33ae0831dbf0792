// The runner: holds the registered plugin instances and runs each on a worker thread of its own
// until the first round fails anywhere. Register is called before Run, from one thread; Run once.
// Progress may be read from any thread at any time.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "pkg/context/activity.h"
#include "pkg/context/context.h"
#include "pkg/errors/errors.h"
#include "pkg/transfer/metrics.h"
#include "pkg/transfer/plugin.h"

namespace transfer {

struct Config;

// Where one worker stands: how many rounds it completed, when its current round began and what
// it waits on.
struct WorkerProgress {
  std::string_view plugin;
  uint64_t rounds = 0;
  std::chrono::steady_clock::time_point roundStart;
  context::Activity::Snapshot activity;
};

class App {
 public:
  // Within this window a plugin writes one entry per level and message; see Logger::WithRateLimit.
  static constexpr std::chrono::seconds kLogWindow{1};

  App(const Config& conf, Metrics& metrics) : conf_(conf), metrics_(metrics) {}

  // Registers the name's counter, then takes the instance.
  void Register(std::unique_ptr<Plugin> plugin);
  // Runs every instance until the first failure and returns it (none only when nothing is
  // registered). Logs "App start" through the context's logger. `onFirstFailure` is called once,
  // on the failing worker's thread, as soon as a round fails: the other workers may take a while
  // to stop, and whoever reports progress should stop at once.
  errors::Error Run(const context::Context& ctx, std::function<void()> onFirstFailure = {});

  // One entry per registered instance, in registration order.
  std::vector<WorkerProgress> Progress() const;

  const std::vector<std::unique_ptr<Plugin>>& Plugins() const { return plugins_; }

 private:
  struct Worker {
    std::atomic<uint64_t> rounds{0};
    std::atomic<std::chrono::steady_clock::rep> roundStart{0};
    std::shared_ptr<context::Activity> activity = std::make_shared<context::Activity>();
  };

  const Config& conf_;
  Metrics& metrics_;
  std::vector<std::unique_ptr<Plugin>> plugins_;
  std::vector<std::unique_ptr<Worker>> workers_;  // one per plugin instance, same order
};

}  // namespace transfer
