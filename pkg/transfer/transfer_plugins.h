// The four transfer workloads. Each round moves 1 between two distinct random accounts in one
// kind of transaction: XA in two phases, XA in one phase, two XA branches, or BEGIN/COMMIT.
//
// An instance is driven by one worker thread; it keeps no state between rounds beyond the shared
// services of its basePlugin, which are thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "pkg/transfer/base_plugin.h"
#include "pkg/transfer/plugin.h"

namespace transfer {

// "transfer_basic", also the instances of the transfer_large section.
class TransferPlugin final : public Plugin {
 public:
  explicit TransferPlugin(basePlugin base) : base_(std::move(base)) {}
  std::string_view Name() const override { return "transfer_basic"; }
  errors::Error Round(const context::Context& ctx, const std::string& id) override;
  bool MovesMoney() const override { return true; }
  const basePlugin& Base() const { return base_; }

 private:
  basePlugin base_;
};

class TransferOnePhasePlugin final : public Plugin {
 public:
  explicit TransferOnePhasePlugin(basePlugin base) : base_(std::move(base)) {}
  std::string_view Name() const override { return "transfer_one_phase"; }
  errors::Error Round(const context::Context& ctx, const std::string& id) override;
  bool MovesMoney() const override { return true; }
  const basePlugin& Base() const { return base_; }

 private:
  basePlugin base_;
};

class TransferTwoXAPlugin final : public Plugin {
 public:
  explicit TransferTwoXAPlugin(basePlugin base) : base_(std::move(base)) {}
  std::string_view Name() const override { return "transfer_two_xa"; }
  errors::Error Round(const context::Context& ctx, const std::string& id) override;
  bool MovesMoney() const override { return true; }
  const basePlugin& Base() const { return base_; }

 private:
  basePlugin base_;
};

class TransferSimplePlugin final : public Plugin {
 public:
  explicit TransferSimplePlugin(basePlugin base) : base_(std::move(base)) {}
  std::string_view Name() const override { return "transfer_simple"; }
  errors::Error Round(const context::Context& ctx, const std::string& id) override;
  bool MovesMoney() const override { return true; }
  const basePlugin& Base() const { return base_; }

 private:
  basePlugin base_;
};

}  // namespace transfer
