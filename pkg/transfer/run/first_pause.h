// A round that pauses once, before its first run: the flashback checks read moments up to some
// seconds back, and every such moment must lie after the start of the run. The pause ends when the
// run ends or stops. A catalogue row asks for it with its firstPause trait.
//
// An instance is used by its own worker only; the configuration it reads is shared and read-only.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <utility>

#include "pkg/context/context.h"
#include "pkg/errors/errors.h"
#include "pkg/transfer/core/config.h"
#include "pkg/transfer/core/pause.h"

namespace transfer {

class FirstPause {
 public:
  using Round = std::function<errors::Error(const context::Context& ctx, const std::string& id)>;
  // Read from the configuration when the first round starts.
  using Span = std::chrono::nanoseconds (*)(const Config& conf);

  FirstPause(const Config& conf, Span span, Round round) : conf_(&conf), span_(span), round_(std::move(round)) {}
  FirstPause(const Config&&, Span, Round) = delete;  // the configuration outlives the instance

  errors::Error operator()(const context::Context& ctx, const std::string& id) {
    if (wait_) {
      if (!Pause(ctx, span_(*conf_))) return ctx.Err();
      wait_ = false;
    }
    return round_(ctx, id);
  }

 private:
  const Config* conf_;
  Span span_;
  Round round_;
  bool wait_ = true;  // cleared by the first round, after its pause
};

}  // namespace transfer
