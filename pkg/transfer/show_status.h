// Writes three of the primary's global status counters to the log at a fixed pace, so that a run's
// log shows their course under load. It never judges the values: a counter that cannot be read is
// a warning, and only a failure to reach the primary at all ends the round with an error.
//
// Thread-safety: one instance, driven by one worker; the pool it uses is thread-safe.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "pkg/context/context.h"
#include "pkg/errors/errors.h"
#include "pkg/transfer/base_plugin.h"
#include "pkg/transfer/plugin.h"

namespace transfer {

class ShowStatusPlugin final : public Plugin {
 public:
  ShowStatusPlugin(basePlugin base, std::chrono::nanoseconds interval) : base(std::move(base)), interval(interval) {}

  std::string_view Name() const override { return "show_status"; }
  bool Background() const override { return true; }
  errors::Error Round(const context::Context& ctx, const std::string& id) override;

  basePlugin base;
  std::chrono::nanoseconds interval;
};

}  // namespace transfer
