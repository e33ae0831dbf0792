// A plugin whose every round blocks in one noted wait until the run is cancelled, as a worker
// does behind a server that stopped answering. Its rounds run on the worker's thread only.
#pragma once

#include <string>
#include <utility>

#include "pkg/context/activity.h"
#include "pkg/context/context.h"
#include "pkg/transfer/core/pause.h"
#include "pkg/transfer/run/plugin.h"

namespace transfer::runtest {

class StuckPlugin final : public Plugin {
 public:
  StuckPlugin(std::string name, std::string waitingOn) : name_(std::move(name)), waitingOn_(std::move(waitingOn)) {}
  std::string_view Name() const override { return name_; }
  errors::Error Round(const context::Context& ctx, const std::string&) override {
    const context::Doing doing = context::Note(ctx, waitingOn_);
    context::SleepFor(ctx, std::chrono::hours(1));
    return ctx.Err();
  }

 private:
  const std::string name_;
  const std::string waitingOn_;
};

// A plugin whose rounds complete without reaching any server: a probe that only waits, the trimming
// of the source of truth.
class IdlePlugin final : public Plugin {
 public:
  explicit IdlePlugin(std::string name) : name_(std::move(name)) {}
  std::string_view Name() const override { return name_; }
  errors::Error Round(const context::Context& ctx, const std::string&) override {
    // On the run's clock, so that a test moving it decides when the probe's wait ends.
    Pause(ctx, std::chrono::milliseconds(2));
    return {};
  }

 private:
  const std::string name_;
};

}  // namespace transfer::runtest
