// The runner: holds the registered plugin instances and runs each on a worker thread of its own
// until the first round fails anywhere. Register is called before Run, from one thread; Run once.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "pkg/context/context.h"
#include "pkg/errors/errors.h"
#include "pkg/transfer/metrics.h"
#include "pkg/transfer/plugin.h"

namespace transfer {

struct Config;

class App {
 public:
  App(const Config& conf, Metrics& metrics) : conf_(conf), metrics_(metrics) {}

  // Registers the name's counter, then takes the instance.
  void Register(std::unique_ptr<Plugin> plugin);
  // Runs every instance until the first failure and returns it (none only when nothing is
  // registered). Logs "App start" through the context's logger.
  errors::Error Run(const context::Context& ctx);

  // Called once, on the failing worker's thread, as soon as a round fails: the other workers may
  // take a while to stop, and whoever reports progress should stop at once.
  void OnFirstFailure(std::function<void()> fn) { onFirstFailure_ = std::move(fn); }

  const std::vector<std::unique_ptr<Plugin>>& Plugins() const { return plugins_; }
  const Config& Conf() const { return conf_; }

 private:
  const Config& conf_;
  Metrics& metrics_;
  std::vector<std::unique_ptr<Plugin>> plugins_;
  std::function<void()> onFirstFailure_;
};

}  // namespace transfer
