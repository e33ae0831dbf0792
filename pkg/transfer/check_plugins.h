// The seven plugins that drive the balance checks beside the transfers: four that check the current
// state (plainly, per partition, as of a moment back, both), and three that probe older snapshots
// (between the snapshot lower bound and now, below that bound, and one snapshot held for a long
// transaction). Each instance is used by its own worker only.
#pragma once

#include <chrono>

#include "pkg/transfer/base_plugin.h"
#include "pkg/transfer/plugin.h"

namespace transfer {

class CheckBalancePlugin final : public Plugin {
 public:
  explicit CheckBalancePlugin(basePlugin base) : p_(std::move(base)) {}
  std::string_view Name() const override { return "check_balance"; }
  errors::Error Round(const context::Context& ctx, const std::string& id) override;

 private:
  basePlugin p_;
};

class CheckSessionHintPlugin final : public Plugin {
 public:
  explicit CheckSessionHintPlugin(basePlugin base) : p_(std::move(base)) {}
  std::string_view Name() const override { return "session_hint"; }
  errors::Error Round(const context::Context& ctx, const std::string& id) override;

 private:
  basePlugin p_;
};

// Waits flashback_query.max_seconds before its first read, so that every moment it reads back to
// lies after the run began.
class CheckFlashbackPlugin final : public Plugin {
 public:
  explicit CheckFlashbackPlugin(basePlugin base) : p_(std::move(base)) {}
  std::string_view Name() const override { return "flashback_query"; }
  errors::Error Round(const context::Context& ctx, const std::string& id) override;

 private:
  basePlugin p_;
  bool wait_ = true;
};

// Waits 20 seconds before its first read (it reads 10 to 19 seconds back).
class CheckFlashbackSessionHintPlugin final : public Plugin {
 public:
  explicit CheckFlashbackSessionHintPlugin(basePlugin base) : p_(std::move(base)) {}
  std::string_view Name() const override { return "flashback_session_hint"; }
  errors::Error Round(const context::Context& ctx, const std::string& id) override;

 private:
  basePlugin p_;
  bool wait_ = true;
};

// Reads at a random timestamp between the snapshot lower bound and now; a refusal as too old
// raises the bound. Never fails the run by its check's result.
class ReadSnapshotPlugin final : public Plugin {
 public:
  explicit ReadSnapshotPlugin(basePlugin base) : p_(std::move(base)) {}
  std::string_view Name() const override { return "read_snapshot"; }
  errors::Error Round(const context::Context& ctx, const std::string& id) override;

 private:
  basePlugin p_;
};

// Reads below the snapshot lower bound and fails the run unless the server refuses the read.
class ReadTooOldSnapshotPlugin final : public Plugin {
 public:
  explicit ReadTooOldSnapshotPlugin(basePlugin base) : p_(std::move(base)) {}
  std::string_view Name() const override { return "read_too_old_snapshot"; }
  errors::Error Round(const context::Context& ctx, const std::string& id) override;

 private:
  basePlugin p_;
};

// One read-only transaction per round, held for `total` and re-checked every `interval`.
class ReadLongSnapshotPlugin final : public Plugin {
 public:
  ReadLongSnapshotPlugin(basePlugin base, std::chrono::nanoseconds interval, std::chrono::nanoseconds total)
      : p_(std::move(base)), interval_(interval), total_(total) {}
  std::string_view Name() const override { return "read_long"; }
  errors::Error Round(const context::Context& ctx, const std::string& id) override;

 private:
  basePlugin p_;
  std::chrono::nanoseconds interval_;
  std::chrono::nanoseconds total_;
};

}  // namespace transfer
