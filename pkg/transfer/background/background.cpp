#include "pkg/transfer/background/background.h"

#include <algorithm>

#include <fmt/format.h>

#include "pkg/log/log.h"
#include "pkg/logutils/ctx.h"
#include "pkg/transfer/core/pause.h"

namespace transfer {

namespace {

// One global switch set on a dedicated connection of the primary.
errors::Error SetGlobalSwitch(const context::Context& ctx, const Connector& connector, std::string_view statement,
                              std::string_view failure) {
  auto conn = connector.Get(ctx);
  if (!conn) return errors::Wrap(conn.error(), "failed to create connection");
  if (auto r = conn->Exec(ctx, statement); !r) {
    return errors::Wrapf(r.error(), fmt::runtime(failure), r.error());
  }
  return {};
}

}  // namespace

errors::Error EvictRound(const Services& s, const context::Context& ctx, const std::string&) {
  if (!Pause(ctx, s.conf->run_evict.interval)) return ctx.Err();
  logutils::FromContext(ctx).Info("Run evict commit cache");
  return SetGlobalSwitch(ctx, *s.connector, "SET GLOBAL innodb_evict_run_now = ON", "failed to run evict: {}");
}

errors::Error PurgeRound(const Services& s, const context::Context& ctx, const std::string&) {
  if (!Pause(ctx, s.conf->run_purge.interval)) return ctx.Err();
  logutils::FromContext(ctx).Info("Run purge undo logs");
  return SetGlobalSwitch(ctx, *s.connector, "SET GLOBAL innodb_purge_run_now = ON", "failed to run purge: {}");
}

errors::Error HeartbeatRound(const Services& s, const context::Context& ctx, const std::string&) {
  if (!Pause(ctx, s.conf->heartbeat.interval)) return ctx.Err();
  const int64_t ts = s.tso->Next();
  auto r = s.connector->Raw().Exec(ctx, "SET GLOBAL innodb_heartbeat_seq = ?", ts);
  return r ? errors::Error() : r.error();
}

errors::Error SsotGcRound::operator()(const context::Context& ctx, const std::string&) {
  if (lastTs != 0) {
    if (errors::Error err = s.sourceTruth->GC(lastTs)) return err;
  }
  lastTs = s.tso->Next();
  if (!Pause(ctx, interval)) return ctx.Err();
  return {};
}

}  // namespace transfer
