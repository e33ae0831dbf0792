/*
 * Hands a common set of services to the plugins it creates. The services collect in base_: a
 * setter replaces one pointer in a copy of the builder, so calls are chained and the returned
 * builder must be kept, or the setting is lost. A build method passes base_ as it stands to the
 * plugin's constructor, with a replica or an interval where the plugin takes one, and gives the
 * caller sole ownership of the result. A service therefore has to be set before the build call
 * that relies on it.
 */
#include "pkg/transfer/plugin_builder.h"

#include "pkg/transfer/background.h"
#include "pkg/transfer/check_plugins.h"
#include "pkg/transfer/replica.h"
#include "pkg/transfer/replica_hint.h"
#include "pkg/transfer/show_status.h"
#include "pkg/transfer/transfer_plugins.h"
#include "pkg/transfer/version_cdc.h"

namespace transfer {

// Inside PluginBuilder the method's name hides the class of the same name, hence the qualified
// transfer::TSO here and in the setters like it.
PluginBuilder PluginBuilder::TSO(std::shared_ptr<transfer::TSO> tso) const {
  PluginBuilder b = *this;
  b.base_.tso = std::move(tso);
  return b;
}
PluginBuilder PluginBuilder::Globals(std::shared_ptr<transfer::Globals> globals) const {
  PluginBuilder b = *this;
  b.base_.globals = std::move(globals);
  return b;
}
PluginBuilder PluginBuilder::Metrics(std::shared_ptr<transfer::Metrics> metrics) const {
  PluginBuilder b = *this;
  b.base_.metrics = std::move(metrics);
  return b;
}
PluginBuilder PluginBuilder::Connector(std::shared_ptr<transfer::Connector> c) const {
  PluginBuilder b = *this;
  b.base_.connector = std::move(c);
  return b;
}
PluginBuilder PluginBuilder::Journal(std::shared_ptr<transfer::Journal> journal) const {
  PluginBuilder b = *this;
  b.base_.journal = std::move(journal);
  return b;
}

// Ends up in base_.sourceTruth, so a search for the setter's name does not lead to the field.
PluginBuilder PluginBuilder::Ssot(std::shared_ptr<ssot::Source> source) const {
  PluginBuilder b = *this;
  b.base_.sourceTruth = std::move(source);
  return b;
}
// The hint is shared as const, so no plugin can change it for the others through this pointer.
PluginBuilder PluginBuilder::SessionHint(std::shared_ptr<const transfer::SessionHint> sessionHint) const {
  PluginBuilder b = *this;
  b.base_.sessionHint = std::move(sessionHint);
  return b;
}

using Built = PluginBuilder::Built;

// base_ is passed without a move here and in every build method below; moving it would leave the
// next plugin without services.
Built PluginBuilder::BuildCheckBalance() const { return std::make_unique<CheckBalancePlugin>(base_); }
Built PluginBuilder::BuildCheckSessionHint() const { return std::make_unique<CheckSessionHintPlugin>(base_); }
Built PluginBuilder::BuildCheckFlashback() const { return std::make_unique<CheckFlashbackPlugin>(base_); }
Built PluginBuilder::BuildCheckFlashbackSessionHint() const {
  return std::make_unique<CheckFlashbackSessionHintPlugin>(base_);
}
Built PluginBuilder::BuildReadSnapshot() const { return std::make_unique<ReadSnapshotPlugin>(base_); }
Built PluginBuilder::BuildReadTooOldSnapshot() const { return std::make_unique<ReadTooOldSnapshotPlugin>(base_); }
// Both spans have the same type, so swapped arguments would still compile: interval comes first,
// then total.
Built PluginBuilder::BuildReadLong(Span interval, Span total) const {
  return std::make_unique<ReadLongSnapshotPlugin>(base_, interval, total);
}
Built PluginBuilder::BuildTransferBasic() const { return std::make_unique<TransferPlugin>(base_); }
Built PluginBuilder::BuildTransferOnePhase() const { return std::make_unique<TransferOnePhasePlugin>(base_); }
Built PluginBuilder::BuildTransferTwoXA() const { return std::make_unique<TransferTwoXAPlugin>(base_); }
Built PluginBuilder::BuildTransferLarge(int64_t) const { return std::make_unique<TransferPlugin>(base_); }
Built PluginBuilder::BuildTransferSimple() const { return std::make_unique<TransferSimplePlugin>(base_); }
// The plugin keeps its own share of the replica's connector, which therefore lives at least as
// long as the plugin.
Built PluginBuilder::BuildReplicaReadPlugin(Replica replica) const {
  return std::make_unique<ReplicaReadPlugin>(base_, std::move(replica));
}
Built PluginBuilder::BuildReplicaSessionHintPlugin(Replica replica) const {
  return std::make_unique<ReplicaSessionHintPlugin>(base_, std::move(replica));
}
Built PluginBuilder::BuildReplicaFlashbackPlugin(Replica replica) const {
  return std::make_unique<ReplicaFlashbackPlugin>(base_, std::move(replica));
}
Built PluginBuilder::BuildReplicaFlashbackSessionHintPlugin(Replica replica) const {
  return std::make_unique<ReplicaFlashbackSessionHintPlugin>(base_, std::move(replica));
}
Built PluginBuilder::BuildCheckVersionPlugin(Replica replica) const {
  return std::make_unique<CheckVersionPlugin>(base_, std::move(replica));
}
Built PluginBuilder::BuildCheckCdcPlugin(Replica replica) const {
  return std::make_unique<CheckCdcPlugin>(base_, std::move(replica));
}
// Span counts nanoseconds, and std::chrono converts coarser units without loss: seconds(10)
// arrives as 10,000,000,000. A bare integer does not compile, so the caller has to name a unit.
Built PluginBuilder::BuildEvictPlugin(Span interval) const { return std::make_unique<EvictPlugin>(base_, interval); }
Built PluginBuilder::BuildPurgePlugin(Span interval) const { return std::make_unique<PurgePlugin>(base_, interval); }
Built PluginBuilder::BuildShowStatusPlugin(Span interval) const {
  return std::make_unique<ShowStatusPlugin>(base_, interval);
}
Built PluginBuilder::BuildHeartbeatPlugin(Span interval) const {
  return std::make_unique<HeartbeatPlugin>(base_, interval);
}
Built PluginBuilder::BuildSsotGcPlugin(Span interval) const { return std::make_unique<SsotGcPlugin>(base_, interval); }

}  // namespace transfer
