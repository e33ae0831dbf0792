// Builds plugin instances that all share one set of services. A value: every setter returns an
// updated copy and every build method leaves the builder unchanged, so one builder made at start-up
// stamps out every instance of the catalogue. Used on the main thread only.
#pragma once

#include <chrono>
#include <memory>

#include "pkg/transfer/base_plugin.h"
#include "pkg/transfer/plugin.h"

namespace transfer {

class PluginBuilder {
 public:
  explicit PluginBuilder(std::shared_ptr<const Config> conf) { base_.conf = std::move(conf); }

  PluginBuilder TSO(std::shared_ptr<transfer::TSO> tso) const;
  PluginBuilder Globals(std::shared_ptr<transfer::Globals> globals) const;
  PluginBuilder Metrics(std::shared_ptr<transfer::Metrics> metrics) const;
  PluginBuilder Connector(std::shared_ptr<transfer::Connector> c) const;
  PluginBuilder Ssot(std::shared_ptr<ssot::Source> source) const;
  PluginBuilder SessionHint(std::shared_ptr<const transfer::SessionHint> sessionHint) const;
  PluginBuilder Journal(std::shared_ptr<transfer::Journal> journal) const;

  using Built = std::unique_ptr<Plugin>;
  using Replica = std::shared_ptr<transfer::Connector>;
  using Span = std::chrono::nanoseconds;

  Built BuildCheckBalance() const;
  Built BuildCheckSessionHint() const;
  Built BuildCheckFlashback() const;
  Built BuildCheckFlashbackSessionHint() const;
  Built BuildReadSnapshot() const;
  Built BuildReadTooOldSnapshot() const;
  Built BuildReadLong(Span interval, Span total) const;
  Built BuildTransferBasic() const;
  Built BuildTransferOnePhase() const;
  Built BuildTransferTwoXA() const;
  // More "transfer_basic" instances; `count` reaches no further.
  Built BuildTransferLarge(int64_t count) const;
  Built BuildTransferSimple() const;
  Built BuildReplicaReadPlugin(Replica replica) const;
  Built BuildReplicaSessionHintPlugin(Replica replica) const;
  Built BuildReplicaFlashbackPlugin(Replica replica) const;
  Built BuildReplicaFlashbackSessionHintPlugin(Replica replica) const;
  Built BuildCheckVersionPlugin(Replica replica) const;
  Built BuildCheckCdcPlugin(Replica replica) const;
  Built BuildEvictPlugin(Span interval) const;
  Built BuildPurgePlugin(Span interval) const;
  Built BuildShowStatusPlugin(Span interval) const;
  Built BuildHeartbeatPlugin(Span interval) const;
  Built BuildSsotGcPlugin(Span interval) const;

  const basePlugin& Base() const { return base_; }

 private:
  basePlugin base_;
};

}  // namespace transfer
