#include "pkg/transfer/app.h"

#include <map>
#include <mutex>

#include "pkg/logutils/ctx.h"
#include "pkg/xid/xid.h"

namespace transfer {

void App::Register(std::unique_ptr<Plugin> plugin) {
  metrics_.Register(std::string(plugin->Name()));
  plugins_.push_back(std::move(plugin));
  workers_.push_back(std::make_unique<Worker>());
}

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
  // every instance is one line a second, not thousands.
  std::map<std::string_view, logging::Logger> pluginLoggers;
  for (const auto& plugin : plugins_) {
    if (!pluginLoggers.contains(plugin->Name())) {
      pluginLoggers.emplace(plugin->Name(),
                            logger.With({logging::String("plugin", plugin->Name())}).WithRateLimit(kLogWindow));
    }
  }
  context::TaskGroup group(ctx);
  for (size_t i = 0; i < plugins_.size(); i++) {
    Plugin* plugin = plugins_[i].get();
    Worker* worker = workers_[i].get();
    Metrics::Counter* counter = metrics_.Find(plugin->Name());
    Metrics::Counter* refusals = metrics_.FindRefusals(plugin->Name());
    const logging::Logger& pluginLogger = pluginLoggers.at(plugin->Name());
    group.Go([plugin, worker, counter, refusals, pluginLogger,
              &firstFailure](const context::Context& groupCtx) -> errors::Error {
      const std::string traceId = xid::New();
      logging::Logger workerLogger = pluginLogger.With({logging::String("trace_id", traceId)});
      context::Context workerCtx = WithRefusalCounter(
          context::WithActivity(logutils::WithLogger(groupCtx, workerLogger), worker->activity), refusals);
      for (;;) {
        if (errors::Error err = workerCtx.Err()) return err;
        worker->roundStart.store(std::chrono::steady_clock::now().time_since_epoch().count(),
                                 std::memory_order_relaxed);
        if (errors::Error err = plugin->Round(workerCtx, traceId)) {
          firstFailure();
          return err;
        }
        counter->fetch_add(1, std::memory_order_relaxed);
        worker->rounds.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  errors::Error err = group.Wait();
  // A worker that could not even start is a failure like any other.
  if (err) firstFailure();
  return err;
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
