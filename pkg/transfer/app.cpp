#include "pkg/transfer/app.h"

#include "pkg/logutils/ctx.h"
#include "pkg/xid/xid.h"

#include <mutex>

namespace transfer {

void App::Register(std::unique_ptr<Plugin> plugin) {
  metrics_.Register(std::string(plugin->Name()));
  plugins_.push_back(std::move(plugin));
}

errors::Error App::Run(const context::Context& ctx) {
  logging::Logger logger = logutils::FromContext(ctx);
  logger.Info("App start");

  std::once_flag failed;
  auto firstFailure = [&failed, this] {
    std::call_once(failed, [this] {
      if (onFirstFailure_) onFirstFailure_();
    });
  };
  context::TaskGroup group(ctx);
  for (auto& owned : plugins_) {
    Plugin* plugin = owned.get();
    Metrics::Counter* counter = metrics_.Find(plugin->Name());
    group.Go([plugin, counter, logger, &firstFailure](const context::Context& groupCtx) -> errors::Error {
      const std::string traceId = xid::New();
      logging::Logger workerLogger = logger.With(
          {logging::String("plugin", plugin->Name()), logging::String("trace_id", traceId)});
      context::Context workerCtx = logutils::WithLogger(groupCtx, workerLogger);
      for (;;) {
        if (errors::Error err = workerCtx.Err()) return err;
        if (errors::Error err = plugin->Round(workerCtx, traceId)) {
          firstFailure();
          return err;
        }
        counter->fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  return group.Wait();
}

}  // namespace transfer
