// The runner: holds the registered plugin instances and runs each on a worker thread of its own.
// A failed round is classified (failure.h) and counted; the run ends at the first failure that
// EndsRun says ends it, and otherwise the worker backs off (backoff.h) and goes on. With
// keep_going, the run also ends when no transfer round has succeeded for give_up_after.
// Each worker counts its rounds, timed, and its failures into a shard of its own of its plugin's
// record (metrics.h).
// Time is the clock given (clock.h), handed on to every round through its context; each worker
// seeds its thread's generators (rand.h) from the configuration's seed, its plugin and its index.
//
// Two ways to end a run from outside: cancelling Run's context cuts every round short (a failure
// elsewhere does the same); Stop is the orderly way: no new round starts, the rounds of the checks
// and background tasks are cut (they only read), and the transfers in flight finish or roll back,
// so that none leaves an XA branch prepared.
// Register is called before Run, from one thread; Run once. Stop, Progress and the totals may be
// called from any thread at any time.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "pkg/context/activity.h"
#include "pkg/context/context.h"
#include "pkg/errors/errors.h"
#include "pkg/log/log.h"
#include "pkg/transfer/core/clock.h"
#include "pkg/transfer/observe/metrics.h"
#include "pkg/transfer/observe/round_tag.h"
#include "pkg/transfer/run/plugin.h"
#include "pkg/transfer/run/transfer_gate.h"

namespace transfer {

struct Config;

// Where one worker stands: how many rounds it completed, when its current round began and what
// it waits on.
struct WorkerProgress {
  std::string_view plugin;
  uint64_t rounds = 0;
  // Rounds that succeeded after reaching a server (a statement, a connect): a round that only
  // paused, or trimmed memory, is no sign that the server answers.
  uint64_t served = 0;
  Clock::TimePoint roundStart;
  context::Activity::Snapshot activity;
};

class App {
 public:
  // Within this window a plugin writes one entry per level and message; see Logger::WithRateLimit.
  static constexpr std::chrono::seconds kLogWindow{1};

  App(const Config& conf, Metrics& metrics, std::shared_ptr<const Clock> clock = RealClock())
      : conf_(conf), metrics_(metrics), clock_(clock ? std::move(clock) : RealClock()) {}

  // Registers the name's record and a shard of it for the instance, then takes the instance.
  // `node` names the cluster node the instance works on, when the DSN names several.
  void Register(std::unique_ptr<Plugin> plugin, std::string node = "");
  // Runs every instance until a failure ends the run and returns it (none only when nothing is
  // registered). Logs "App start" with the seed through the context's logger, and each failure the
  // run goes on after, at most once a second per plugin and class. `onFirstFailure` is called once,
  // on the failing thread, as soon as the run is to end: the other workers may take a while to
  // stop, and whoever reports progress should stop at once.
  errors::Error Run(const context::Context& ctx, std::function<void()> onFirstFailure = {});
  // Asks Run to end in order (above) and to return no error unless a failure ends the run
  // meanwhile. Also before Run: Run then starts no round.
  void Stop();

  // One entry per registered instance, in registration order.
  std::vector<WorkerProgress> Progress() const;

  // Rounds and failures by class of the instances on each named node, by node name.
  std::map<std::string, RoundCounts> NodeTotals() const;

  const std::vector<std::unique_ptr<Plugin>>& Plugins() const { return plugins_; }

  // The workers' trace ids, for naming the transfers a failed check's report mentions.
  const TraceBook& Traces() const { return *traces_; }
  // The same, for the services of the plugins, which may name a transfer in a report made at a commit.
  std::shared_ptr<const TraceBook> SharedTraces() const { return traces_; }

  // The gate every transfer round passes before it starts (transfer_gate.h).
  TransferGate& Gate() { return gate_; }
  // Called, on the failing worker, when a transfer round fails as unavailable or indeterminate:
  // the server may have restarted, and whoever holds state on it (the bank lock) should look. Set
  // before Run.
  void OnServerMaybeLost(std::function<void()> f) { onServerMaybeLost_ = std::move(f); }

 private:
  struct Worker {
    std::string node;
    StatsShard* stats = nullptr;  // its rounds and failures, in its plugin's record
    std::atomic<uint64_t> served{0};
    std::atomic<Clock::TimePoint::rep> roundStart{0};
    std::shared_ptr<context::Activity> activity = std::make_shared<context::Activity>();
    std::atomic<uint64_t> roundTag{0};  // names the transfer of the current round
  };

  // One worker's rounds, on its own thread, until the run ends or stops: the error that ends the
  // run, or none after an orderly stop. `firstFailure` is called before a failure is returned.
  errors::Error Work(const context::Context& groupCtx, const context::Context& stopCtx, Plugin& plugin,
                     Worker& worker, const logging::Logger& pluginLogger, uint64_t seed,
                     const std::function<void()>& firstFailure);
  // A failed round of `plugin`, counted and logged: the error that ends the worker, or none when
  // it goes on after a pause.
  std::optional<errors::Error> RoundFailed(const context::Context& groupCtx, const context::Context& workerCtx,
                                           Plugin& plugin, Worker& worker, const logging::Logger& workerLogger,
                                           errors::Error err, const std::function<void()>& firstFailure);
  // Ends the run with NewGaveUp once no transfer round has succeeded for give_up_after.
  errors::Error WatchProgress(const context::Context& ctx);

  const Config& conf_;
  Metrics& metrics_;
  const std::shared_ptr<const Clock> clock_;
  // Transfer rounds that succeeded so far; whether one failed since the last success, and the last
  // such failure.
  std::atomic<uint64_t> transfersSucceeded_{0};
  std::atomic<bool> failedSinceSuccess_{false};
  std::mutex lastFailureMu_;
  errors::Error lastTransferFailure_;
  std::vector<std::unique_ptr<Plugin>> plugins_;
  std::vector<std::unique_ptr<Worker>> workers_;  // one per plugin instance, same order
  std::shared_ptr<TraceBook> traces_ = std::make_shared<TraceBook>();
  TransferGate gate_;
  std::function<void()> onServerMaybeLost_;
  std::mutex stopMu_;
  bool stopRequested_ = false;
  context::CancelFunc cancelStop_;  // set while Run runs
};

}  // namespace transfer
