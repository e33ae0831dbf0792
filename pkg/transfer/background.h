// The background plugins, one instance each: eviction and undo-log purge triggered on the primary
// at a fixed pace, heartbeat timestamps published to it, and the trimming of the source of truth.
//
// Thread-safety: an instance is driven by one worker, which alone touches its fields; the pool,
// the timestamp source and the source of truth they use are thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/context/context.h"
#include "pkg/errors/errors.h"
#include "pkg/transfer/base_plugin.h"
#include "pkg/transfer/pause.h"
#include "pkg/transfer/plugin.h"

namespace transfer {

// Makes the primary run its eviction now (SET GLOBAL innodb_evict_run_now = ON).
class EvictPlugin final : public Plugin {
 public:
  EvictPlugin(basePlugin base, std::chrono::nanoseconds interval) : base(std::move(base)), interval(interval) {}

  std::string_view Name() const override { return "run_evict"; }
  bool Background() const override { return true; }
  errors::Error Round(const context::Context& ctx, const std::string& id) override;

  basePlugin base;
  std::chrono::nanoseconds interval;
};

// Makes the primary purge undo logs now (SET GLOBAL innodb_purge_run_now = ON).
class PurgePlugin final : public Plugin {
 public:
  PurgePlugin(basePlugin base, std::chrono::nanoseconds interval) : base(std::move(base)), interval(interval) {}

  std::string_view Name() const override { return "run_purge"; }
  bool Background() const override { return true; }
  errors::Error Round(const context::Context& ctx, const std::string& id) override;

  basePlugin base;
  std::chrono::nanoseconds interval;
};

// Hands the primary a fresh timestamp from the driver's own source.
class HeartbeatPlugin final : public Plugin {
 public:
  HeartbeatPlugin(basePlugin base, std::chrono::nanoseconds interval) : base(std::move(base)), interval(interval) {}

  std::string_view Name() const override { return "heartbeat"; }
  bool Background() const override { return true; }
  errors::Error Round(const context::Context& ctx, const std::string& id) override;

  basePlugin base;
  std::chrono::nanoseconds interval;
};

// Trims the source of truth at the timestamp it took one round earlier, so that at least one
// interval of history stays answerable; the first round trims nothing. A snapshot that a reader
// has pinned is never trimmed past (the source itself holds the trimming back).
class SsotGcPlugin final : public Plugin {
 public:
  SsotGcPlugin(basePlugin base, std::chrono::nanoseconds interval) : base(std::move(base)), interval(interval) {}

  std::string_view Name() const override { return "ssot_gc"; }
  bool Background() const override { return true; }
  errors::Error Round(const context::Context& ctx, const std::string& id) override;

  basePlugin base;
  std::chrono::nanoseconds interval;
  int64_t lastTs = 0;
};

}  // namespace transfer
