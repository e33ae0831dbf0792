#include "pkg/transfer/app.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "pkg/logutils/ctx.h"
#include "pkg/transfer/backoff.h"
#include "pkg/transfer/config.h"
#include "pkg/transfer/failure.h"
#include "pkg/xid/xid.h"

namespace transfer {

void App::Register(std::unique_ptr<Plugin> plugin, std::string node) {
  metrics_.Register(std::string(plugin->Name()));
  plugins_.push_back(std::move(plugin));
  workers_.push_back(std::make_unique<Worker>());
  workers_.back()->node = std::move(node);
}

std::map<std::string, Metrics::RoundCounts> App::NodeTotals() const {
  std::map<std::string, Metrics::RoundCounts> out;
  for (const auto& w : workers_) {
    if (w->node.empty()) continue;
    Metrics::RoundCounts& n = out[w->node];
    n.rounds += w->rounds.load(std::memory_order_relaxed);
    for (size_t i = 0; i < kFailureClasses; i++) n.failures[i] += w->failures[i].load(std::memory_order_relaxed);
  }
  return out;
}

namespace {

using Clock = std::chrono::steady_clock;

Clock::rep Now() { return Clock::now().time_since_epoch().count(); }

// What a worker writes about a failure the run goes on after.
void LogRiddenFailure(const logging::Logger& log, FailureClass c, const errors::Error& err) {
  // Conflicts are part of a healthy multi-writer run; the rest says the server is in trouble.
  if (c == FailureClass::kAborted) {
    log.Info("Round failed.", {logging::String("class", ClassName(c)), logging::Err(err)});
  } else {
    log.Warn("Round failed.", {logging::String("class", ClassName(c)), logging::Err(err)});
  }
}

}  // namespace

errors::Error App::Run(const context::Context& ctx, std::function<void()> onFirstFailure) {
  logging::Logger logger = logutils::FromContext(ctx);
  logger.Info("App start");

  std::once_flag failed;
  auto firstFailure = [&failed, &onFirstFailure] {
    std::call_once(failed, [&onFirstFailure] {
      if (onFirstFailure) onFirstFailure();
    });
  };
  // One rate limit per plugin, shared by its workers: a failure that repeats in every round of
  // every instance is one line a second, not thousands. The failures explain themselves: a stack
  // trace of the worker would only bury them.
  std::map<std::string_view, logging::Logger> pluginLoggers;
  for (const auto& plugin : plugins_) {
    if (!pluginLoggers.contains(plugin->Name())) {
      pluginLoggers.emplace(
          plugin->Name(),
          logger.With({logging::String("plugin", plugin->Name())}).WithRateLimit(kLogWindow).WithoutStack());
    }
  }
  const bool keepGoing = conf_.keep_going;
  lastTransfer_.store(Now(), std::memory_order_relaxed);
  context::TaskGroup group(ctx);
  for (size_t i = 0; i < plugins_.size(); i++) {
    Plugin* plugin = plugins_[i].get();
    Worker* worker = workers_[i].get();
    Metrics::Counter* counter = metrics_.Find(plugin->Name());
    Metrics::Counter* refusals = metrics_.FindRefusals(plugin->Name());
    const logging::Logger& pluginLogger = pluginLoggers.at(plugin->Name());
    group.Go([this, plugin, worker, counter, refusals, pluginLogger, keepGoing,
              &firstFailure](const context::Context& groupCtx) -> errors::Error {
      const std::string traceId = xid::New();
      logging::Logger workerLogger = pluginLogger.With({logging::String("trace_id", traceId)});
      context::Context workerCtx = WithRefusalCounter(
          context::WithActivity(logutils::WithLogger(groupCtx, workerLogger), worker->activity), refusals);
      Backoff backoff;
      for (;;) {
        if (errors::Error err = workerCtx.Err()) return err;
        worker->roundStart.store(Now(), std::memory_order_relaxed);
        errors::Error err = plugin->Round(workerCtx, traceId);
        if (!err) {
          counter->fetch_add(1, std::memory_order_relaxed);
          worker->rounds.fetch_add(1, std::memory_order_relaxed);
          if (plugin->MovesMoney()) lastTransfer_.store(Now(), std::memory_order_relaxed);
          backoff.Reset();
          continue;
        }
        // A round cut short by the end of the run is no failure of its own.
        if (workerCtx.Done()) return err;
        const FailureClass c = Classify(err);
        metrics_.CountFailure(plugin->Name(), c);
        worker->failures[static_cast<size_t>(c)].fetch_add(1, std::memory_order_relaxed);
        if (EndsRun(err, c, keepGoing)) {
          firstFailure();
          return err;
        }
        if (plugin->MovesMoney()) {
          std::lock_guard lk(lastFailureMu_);
          lastTransferFailure_ = err;
        }
        LogRiddenFailure(workerLogger, c, err);
        if (!context::SleepFor(workerCtx, Backoff::Jitter(backoff.Next()))) return workerCtx.Err();
      }
    });
  }
  const bool anyTransfer =
      std::any_of(plugins_.begin(), plugins_.end(), [](const auto& p) { return p->MovesMoney(); });
  if (keepGoing && anyTransfer) {
    group.Go([this, &firstFailure](const context::Context& groupCtx) {
      errors::Error err = WatchProgress(groupCtx);
      if (err) firstFailure();
      return err;
    });
  }
  errors::Error err = group.Wait();
  // A worker that could not even start is a failure like any other.
  if (err) firstFailure();
  return err;
}

errors::Error App::WatchProgress(const context::Context& ctx) {
  const auto span = std::chrono::duration_cast<Clock::duration>(conf_.give_up_after);
  // Looked at often enough to end the run close to the span, seldom enough to cost nothing.
  const auto tick = std::clamp<Clock::duration>(span / 4, std::chrono::milliseconds(10), std::chrono::seconds(1));
  for (;;) {
    if (!context::SleepFor(ctx, tick)) return {};
    const Clock::time_point last{Clock::duration(lastTransfer_.load(std::memory_order_relaxed))};
    if (Clock::now() - last < span) continue;
    std::lock_guard lk(lastFailureMu_);
    return NewGaveUp(conf_.give_up_after, lastTransferFailure_);
  }
}

std::vector<WorkerProgress> App::Progress() const {
  std::vector<WorkerProgress> out;
  out.reserve(workers_.size());
  for (size_t i = 0; i < workers_.size(); i++) {
    const Worker& w = *workers_[i];
    const auto start = std::chrono::steady_clock::time_point(
        std::chrono::steady_clock::duration(w.roundStart.load(std::memory_order_relaxed)));
    out.push_back({plugins_[i]->Name(), w.rounds.load(std::memory_order_relaxed), start, w.activity->Get()});
  }
  return out;
}

}  // namespace transfer
