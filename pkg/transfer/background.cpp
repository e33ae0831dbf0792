#include "pkg/transfer/background.h"

#include <algorithm>

#include <fmt/format.h>

#include "pkg/log/log.h"
#include "pkg/logutils/ctx.h"

namespace transfer {

namespace {

// One global switch set on a dedicated connection of the primary.
errors::Error setGlobalSwitch(const context::Context& ctx, const Connector& connector, std::string_view statement,
                              std::string_view failure) {
  auto conn = connector.Get(ctx);
  if (!conn) return errors::Wrap(conn.error(), "failed to create connection");
  if (auto r = conn->Exec(ctx, statement); !r) {
    return errors::Wrapf(r.error(), fmt::runtime(failure), r.error());
  }
  return {};
}

}  // namespace

errors::Error EvictPlugin::Round(const context::Context& ctx, const std::string&) {
  if (!Pause(ctx, interval)) return ctx.Err();
  logutils::FromContext(ctx).Info("Run evict commit cache");
  return setGlobalSwitch(ctx, *base.connector, "SET GLOBAL innodb_evict_run_now = ON", "failed to run evict: {}");
}

errors::Error PurgePlugin::Round(const context::Context& ctx, const std::string&) {
  if (!Pause(ctx, interval)) return ctx.Err();
  logutils::FromContext(ctx).Info("Run purge undo logs");
  return setGlobalSwitch(ctx, *base.connector, "SET GLOBAL innodb_purge_run_now = ON", "failed to run purge: {}");
}

errors::Error HeartbeatPlugin::Round(const context::Context& ctx, const std::string&) {
  if (!Pause(ctx, interval)) return ctx.Err();
  const int64_t ts = base.tso->Next();
  auto r = base.connector->Raw().Exec(ctx, "SET GLOBAL innodb_heartbeat_seq = ?", ts);
  return r ? errors::Error() : r.error();
}

errors::Error SsotGcPlugin::Round(const context::Context& ctx, const std::string&) {
  if (lastTs != 0) {
    if (errors::Error err = base.sourceTruth->GC(lastTs)) return err;
  }
  lastTs = base.tso->Next();
  if (!context::SleepFor(ctx, interval)) return ctx.Err();
  return {};
}

}  // namespace transfer
