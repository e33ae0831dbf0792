// Two lighter replica and downstream checks: one random account's row version on the primary and
// on a replica (the replica must never hold an older version), and the whole of a downstream copy
// fed by change data capture (every account there, and the whole sum of money).
//
// Thread-safety: an instance is driven by one worker; instances share the pools and the
// process-wide random source, which are thread-safe.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "pkg/context/context.h"
#include "pkg/errors/errors.h"
#include "pkg/transfer/base_plugin.h"
#include "pkg/transfer/plugin.h"

namespace transfer {

// Does nothing with for_mysql: a plain MySQL replica takes no routing hint.
class CheckVersionPlugin final : public Plugin {
 public:
  CheckVersionPlugin(basePlugin base, std::shared_ptr<Connector> replica)
      : base(std::move(base)), replica(std::move(replica)) {}

  std::string_view Name() const override { return "check_version"; }
  errors::Error Round(const context::Context& ctx, const std::string& traceId) override;

  basePlugin base;
  std::shared_ptr<Connector> replica;
};

// `replica` is the downstream database's pool. The downstream is read in one read-only
// transaction, so that the tables of a split layout are one view of it.
class CheckCdcPlugin final : public Plugin {
 public:
  CheckCdcPlugin(basePlugin base, std::shared_ptr<Connector> replica)
      : base(std::move(base)), replica(std::move(replica)) {}

  std::string_view Name() const override { return "check_cdc"; }
  errors::Error Round(const context::Context& ctx, const std::string& id) override;

  basePlugin base;
  std::shared_ptr<Connector> replica;
};

}  // namespace transfer
