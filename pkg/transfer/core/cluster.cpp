#include "pkg/transfer/core/cluster.h"

#include <ctime>

#include <fmt/format.h>

namespace transfer {

namespace {

std::string ClockTime(Clock::WallTime t) {
  const std::time_t s = Clock::TimeT(t);
  std::tm tm{};
  localtime_r(&s, &tm);
  char text[16];
  if (std::strftime(text, sizeof text, "%H:%M:%S", &tm) == 0) return "?";
  return text;
}

}  // namespace

Causality::Causality(int nodes) : nodes_(static_cast<size_t>(std::max(nodes, 1))) {}

bool Causality::Observe(int node, bool galera, int64_t syncWait, Clock::WallTime now) {
  if (node < 0) return false;
  std::lock_guard lk(mu_);
  if (static_cast<size_t>(node) >= nodes_.size()) nodes_.resize(static_cast<size_t>(node) + 1);
  Setting& s = nodes_[static_cast<size_t>(node)];
  const bool waited = Waits(s);
  const Setting seen{.known = true, .galera = galera, .syncWait = syncWait, .since = now, .changed = s.known};
  if (s.known && s.galera == galera && s.syncWait == syncWait) return false;
  s = seen;
  return waited && !Waits(s);
}

Causality::Setting Causality::Get(int node) const {
  std::lock_guard lk(mu_);
  if (node < 0 || static_cast<size_t>(node) >= nodes_.size()) return {};
  return nodes_[static_cast<size_t>(node)];
}

std::string Causality::Describe(int node, const std::string& name) const {
  const Setting s = Get(node);
  if (Waits(s)) return "";
  if (s.changed) {
    return fmt::format("{} has wsrep_sync_wait = {} since it came back at {} (a restart drops a setting made at run "
                       "time with SET GLOBAL: set it in the node's configuration)",
                       NodeWords(name), s.syncWait, ClockTime(s.since));
  }
  return fmt::format("{} has wsrep_sync_wait = {} since the run's first session on it, at {}", NodeWords(name),
                     s.syncWait, ClockTime(s.since));
}

}  // namespace transfer
