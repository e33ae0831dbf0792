#include "pkg/transfer/run/app.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "pkg/logutils/ctx.h"
#include "pkg/transfer/core/config.h"
#include "pkg/transfer/core/rand.h"
#include "pkg/transfer/failure/backoff.h"
#include "pkg/transfer/failure/err.h"
#include "pkg/transfer/failure/failure.h"
#include "pkg/xid/xid.h"

namespace transfer {

void App::Register(std::unique_ptr<Plugin> plugin, std::string node) {
  auto worker = std::make_unique<Worker>();
  worker->node = std::move(node);
  worker->stats = metrics_.Register(std::string(plugin->Name())).AddShard();
  plugins_.push_back(std::move(plugin));
  workers_.push_back(std::move(worker));
}

void App::Stop() {
  std::lock_guard lk(stopMu_);
  stopRequested_ = true;
  if (cancelStop_) cancelStop_();
}

std::map<std::string, RoundCounts> App::NodeTotals() const {
  std::map<std::string, RoundCounts> out;
  for (const auto& w : workers_) {
    if (w->node.empty()) continue;
    PluginTotals t;
    w->stats->AddTo(t);
    RoundCounts& n = out[w->node];
    n.rounds += t.Rounds();
    for (size_t i = 0; i < kFailureClasses; i++) n.failures[i] += t.failures[i];
  }
  return out;
}

namespace {

// What a worker writes about a failure the run goes on after.
void LogRiddenFailure(const logging::Logger& log, FailureClass c, const errors::Error& err) {
  // Conflicts are part of a healthy multi-writer run; the rest says the server is in trouble.
  if (c == FailureClass::kAborted) {
    log.Info("Round failed.", {logging::String("class", ClassName(c)), logging::Err(err)});
  } else {
    log.Warn("Round failed.", {logging::String("class", ClassName(c)), logging::Err(err)});
  }
}

// One rate limit per plugin, shared by its workers: a failure that repeats in every round of every
// instance is one line a second, not thousands. The failures explain themselves: a stack trace of
// the worker would only bury them.
std::map<std::string_view, logging::Logger> PluginLoggers(const logging::Logger& logger,
                                                          const std::vector<std::unique_ptr<Plugin>>& plugins) {
  std::map<std::string_view, logging::Logger> out;
  for (const auto& plugin : plugins) {
    if (!out.contains(plugin->Name())) {
      out.emplace(plugin->Name(),
                  logger.With({logging::String("plugin", plugin->Name())}).WithRateLimit(App::kLogWindow).WithoutStack());
    }
  }
  return out;
}

}  // namespace

errors::Error App::Run(const context::Context& ctx, std::function<void()> onFirstFailure) {
  logging::Logger logger = logutils::FromContext(ctx);
  // A configuration that was never normalized (a test's) draws as the driver always did.
  const int64_t seed = conf_.seed.value_or(1);
  logger.Info("App start", {logging::Int("seed", seed)});

  std::once_flag failed;
  auto firstFailure = [&failed, &onFirstFailure] {
    std::call_once(failed, [&onFirstFailure] {
      if (onFirstFailure) onFirstFailure();
    });
  };
  const std::map<std::string_view, logging::Logger> pluginLoggers = PluginLoggers(logger, plugins_);
  context::TaskGroup group(ctx);
  // Cancelled by Stop: the rounds that only read run under it, so are cut; the transfers run under
  // the group's context and finish. Pauses between rounds end with it.
  auto [stopCtx, cancelStop] = context::WithCancel(group.Ctx());
  {
    std::lock_guard lk(stopMu_);
    cancelStop_ = cancelStop;
    if (stopRequested_) cancelStop();
  }
  std::map<std::string_view, uint64_t> instances;
  for (size_t i = 0; i < plugins_.size(); i++) {
    Plugin* plugin = plugins_[i].get();
    const uint64_t workerSeed = WorkerSeed(seed, plugin->Name(), instances[plugin->Name()]++);
    Worker* worker = workers_[i].get();
    const logging::Logger& pluginLogger = pluginLoggers.at(plugin->Name());
    group.Go([this, plugin, worker, pluginLogger, stopCtx, workerSeed,
              &firstFailure](const context::Context& groupCtx) -> errors::Error {
      return Work(groupCtx, stopCtx, *plugin, *worker, pluginLogger, workerSeed, firstFailure);
    });
  }
  const bool anyTransfer =
      std::any_of(plugins_.begin(), plugins_.end(), [](const auto& p) { return p->MovesMoney(); });
  if (conf_.keep_going && anyTransfer) {
    group.Go([this, &firstFailure, stopCtx](const context::Context&) {
      errors::Error err = WatchProgress(stopCtx);
      if (err) firstFailure();
      return err;
    });
  }
  errors::Error err = group.Wait();
  {
    std::lock_guard lk(stopMu_);
    cancelStop_ = nullptr;
  }
  // A worker that could not even start is a failure like any other.
  if (err) firstFailure();
  return err;
}

errors::Error App::Work(const context::Context& groupCtx, const context::Context& stopCtx, Plugin& plugin,
                        Worker& worker, const logging::Logger& pluginLogger, uint64_t seed,
                        const std::function<void()>& firstFailure) {
  SeedThisThread(seed);
  const Clock& clock = *clock_;
  auto now = [&clock] { return clock.Now().time_since_epoch().count(); };
  const std::string traceId = xid::New();
  const uint16_t number = traces_->Add(traceId);
  logging::Logger workerLogger = pluginLogger.With({logging::String("trace_id", traceId)});
  const context::Context& base = plugin.MovesMoney() ? groupCtx : stopCtx;
  const context::Context noted =
      context::WithActivity(logutils::WithLogger(base, workerLogger), worker.activity);
  context::Context workerCtx = WithClock(WithRoundTag(WithStats(noted, worker.stats), &worker.roundTag), clock_);
  uint64_t round = 0;
  Backoff backoff;
  for (;;) {
    // The stop's context is the group's child: once it is done, the group's tells whether the
    // run was stopped in order (nil) or ended (cancelled) meanwhile, however the two raced.
    if (stopCtx.Done()) return groupCtx.Err();
    const Clock::TimePoint::rep start = now();
    worker.roundStart.store(start, std::memory_order_relaxed);
    worker.roundTag.store(TraceBook::Tag(number, ++round), std::memory_order_relaxed);
    const uint64_t waitsBefore = worker.activity->Ended();
    errors::Error err;
    {
      GatePass pass(plugin.MovesMoney() ? &gate_ : nullptr, stopCtx);
      if (pass.Refused()) return groupCtx.Err();
      err = plugin.Round(workerCtx, traceId);
    }
    if (!err) {
      worker.stats->CountRound(Clock::TimePoint::duration(now() - start));
      if (worker.activity->Ended() != waitsBefore) worker.served.fetch_add(1, std::memory_order_relaxed);
      if (plugin.MovesMoney()) {
        transfersSucceeded_.fetch_add(1, std::memory_order_relaxed);
        failedSinceSuccess_.store(false, std::memory_order_relaxed);
      }
      backoff.Reset();
      continue;
    }
    if (auto ended = RoundFailed(groupCtx, workerCtx, plugin, worker, workerLogger, std::move(err), firstFailure)) {
      return *ended;
    }
    if (!clock.SleepFor(stopCtx, Backoff::Jitter(backoff.Next()))) return groupCtx.Err();
  }
}

std::optional<errors::Error> App::RoundFailed(const context::Context& groupCtx, const context::Context& workerCtx,
                                              Plugin& plugin, Worker& worker, const logging::Logger& workerLogger,
                                              errors::Error err, const std::function<void()>& firstFailure) {
  // A round cut short by the end of the run is no failure of its own; one cut by an orderly stop
  // neither, unless what it found is an inconsistency.
  if (groupCtx.Done()) return err;
  if (workerCtx.Done() && !IsInconsistency(err)) return groupCtx.Err();
  const FailureClass c = Classify(err);
  worker.stats->CountFailure(c);
  if (plugin.MovesMoney() && onServerMaybeLost_ &&
      (c == FailureClass::kUnavailable || c == FailureClass::kIndeterminate)) {
    onServerMaybeLost_();
  }
  if (EndsRun(err, c, conf_.keep_going)) {
    // Said at once, the first line only: the whole report, with every account read, comes with
    // the verdict once the other workers have stopped.
    if (c == FailureClass::kInconsistency) {
      const std::string& text = err.Message();
      workerLogger.WithoutStack().Error("Inconsistency found.",
                                        {logging::String("error", text.substr(0, text.find('\n')))});
    }
    firstFailure();
    return err;
  }
  if (plugin.MovesMoney()) {
    std::lock_guard lk(lastFailureMu_);
    lastTransferFailure_ = err;
    failedSinceSuccess_.store(true, std::memory_order_relaxed);
  }
  LogRiddenFailure(workerLogger, c, err);
  return std::nullopt;
}

errors::Error App::WatchProgress(const context::Context& ctx) {
  const Clock& clock = *clock_;
  using Duration = Clock::TimePoint::duration;
  const auto span = std::chrono::duration_cast<Duration>(conf_.give_up_after);
  // Looked at often enough to end the run close to the span, seldom enough to cost nothing. A span
  // shorter than a look is a look: a run whose transfers succeed between two looks never gives up.
  const auto tick = std::clamp<Duration>(span / 4, std::chrono::milliseconds(10), std::chrono::seconds(1));
  uint64_t seen = transfersSucceeded_.load(std::memory_order_relaxed);
  Clock::TimePoint quietSince = clock.Now();
  for (;;) {
    if (!clock.SleepFor(ctx, tick)) return {};
    const Clock::TimePoint now = clock.Now();
    if (const uint64_t n = transfersSucceeded_.load(std::memory_order_relaxed); n != seen) {
      seen = n;
      quietSince = now;
      continue;
    }
    if (now - quietSince < span) continue;
    // Failed rounds say why; without any, the rounds hang.
    if (!failedSinceSuccess_.load(std::memory_order_relaxed)) return NewGaveUp(conf_.give_up_after, {});
    std::lock_guard lk(lastFailureMu_);
    return NewGaveUp(conf_.give_up_after, lastTransferFailure_);
  }
}

std::vector<WorkerProgress> App::Progress() const {
  std::vector<WorkerProgress> out;
  out.reserve(workers_.size());
  for (size_t i = 0; i < workers_.size(); i++) {
    const Worker& w = *workers_[i];
    const Clock::TimePoint start(Clock::TimePoint::duration(w.roundStart.load(std::memory_order_relaxed)));
    out.push_back({plugins_[i]->Name(), w.stats->Rounds(),
                   w.served.load(std::memory_order_relaxed), start, w.activity->Get()});
  }
  return out;
}

}  // namespace transfer
