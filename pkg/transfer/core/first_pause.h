// A round that pauses once, before its first run: the flashback checks read moments up to some
// seconds back, and every such moment must lie after the start of the run. The pause ends when the
// run ends or stops.
//
// An instance is used by its own worker only; the services it reads are shared and thread-safe.
#pragma once

#include <chrono>
#include <string>

#include "pkg/context/context.h"
#include "pkg/errors/errors.h"
#include "pkg/transfer/core/pause.h"
#include "pkg/transfer/core/services.h"

namespace transfer {

struct FirstPause {
  using Round = errors::Error (*)(const Services& s, const context::Context& ctx, const std::string& id);
  // Read from the configuration when the first round starts.
  using Span = std::chrono::nanoseconds (*)(const Config& conf);

  FirstPause(const Services& s, Span span, Round round) : s(s), span(span), round(round) {}
  FirstPause(const Services&&, Span, Round) = delete;  // the services outlive the instance

  errors::Error operator()(const context::Context& ctx, const std::string& id) {
    if (wait) {
      if (!Pause(ctx, span(*s.conf))) return ctx.Err();
      wait = false;
    }
    return round(s, ctx, id);
  }

  const Services& s;
  Span span;
  Round round;
  bool wait = true;  // cleared by the first round, after its pause
};

// flashback_query.max_seconds: the farthest back the flashback checks read.
inline std::chrono::nanoseconds FlashbackSpan(const Config& conf) {
  return SecondsToSleep(std::max<int64_t>(0, conf.flashback_query.max_seconds));
}

// The checks with partition hints read 10 to 19 seconds back.
inline std::chrono::nanoseconds HintedFlashbackSpan(const Config&) { return std::chrono::seconds(20); }

}  // namespace transfer
