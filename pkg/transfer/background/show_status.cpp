#include "pkg/transfer/background/show_status.h"

#include <array>
#include <cstdint>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <vector>

#include "pkg/log/log.h"
#include "pkg/logutils/ctx.h"
#include "pkg/mysql/pool.h"
#include "pkg/transfer/core/pause.h"

namespace transfer {

namespace {

constexpr std::array<std::string_view, 3> kCounters = {
    "Innodb_evicted_map_size",
    "Innodb_prepared_map_size",
    "Innodb_purge_trx_id_age",
};

// False when the server has no such counter.
bool ReportStatus(const context::Context& ctx, mysql::Executor& conn, std::string_view name) {
  auto rows = conn.Query(ctx, fmt::format("SHOW GLOBAL STATUS LIKE \"{}\"", name));
  const logging::Logger log = logutils::FromContext(ctx).With({logging::String("status", name)});
  if (!rows) {
    log.Warn("Query status failed.", {logging::Err(rows.error())});
    return true;
  }
  if (!rows->Next()) {
    // An iteration that broke off before the first row is not a missing counter.
    if (errors::Error err = rows->Err()) {
      log.Warn("Query failed.", {logging::Err(err)});
      return true;
    }
    return false;
  }
  std::string statusName;
  uint64_t val = 0;
  if (errors::Error err = rows->Scan(statusName, val)) {
    log.Warn("Scan failed.", {logging::Err(err)});
    return true;
  }
  if (errors::Error err = rows->Err()) log.Warn("Query failed.", {logging::Err(err)});
  log.Info("Status.", {logging::Uint("val", val)});
  return true;
}

}  // namespace

errors::Error ShowStatusRound::operator()(const context::Context& ctx, const std::string&) {
  if (!Pause(ctx, s.conf->show_status.interval)) return ctx.Err();
  auto conn = s.connector->Get(ctx);
  if (!conn) return errors::Wrap(conn.error(), "failed to create connection");
  // The counters missing for the first time, in one warning: the plugin's log writes a message at
  // most once a second, so one warning per counter would name the first alone.
  std::vector<std::string_view> newlyMissing;
  for (std::string_view name : kCounters) {
    if (ReportStatus(ctx, *conn, name)) {
      // Back after a restart onto another build, say: a later disappearance is worth a word again.
      missing.erase(name);
    } else if (missing.insert(name).second) {
      newlyMissing.push_back(name);
    }
  }
  if (!newlyMissing.empty()) {
    logutils::FromContext(ctx).Warn("Status not found.",
                                    {logging::String("status", fmt::format("{}", fmt::join(newlyMissing, ", ")))});
  }
  return {};
}

}  // namespace transfer
