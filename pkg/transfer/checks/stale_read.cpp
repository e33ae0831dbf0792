#include "pkg/transfer/checks/stale_read.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "pkg/transfer/checks/explain_lost.h"
#include "pkg/transfer/core/router.h"
#include "pkg/transfer/observe/journal.h"
#include "pkg/transfer/observe/round_tag.h"
#include "pkg/transfer/txn/read.h"

namespace transfer {

namespace {

bool Holds(const Account& a, const Acked::State& acked) {
  return a.Version > acked.version || (a.Version == acked.version && a.Balance == acked.balance);
}

// The account as a new session of `connector` serves it; `syncWait`: first made to wait for the
// cluster (Galera), the session then closed so that no round inherits the setting.
std::optional<Account> ReadAgain(const context::Context& ctx, const Connector& connector, const Config& conf,
                                 int64_t id, bool syncWait) {
  auto conn = connector.Get(ctx);
  if (!conn) return std::nullopt;
  if (syncWait) {
    conn->Discard();
    if (!conn->Exec(ctx, "SET SESSION wsrep_sync_wait = 1")) return std::nullopt;
  }
  auto a = GetAccount(ctx, *conn, RoutePoint(conf)(id), id, "");
  if (a) return *a;
  // A row gone there too loses more than the commit.
  if (const Anomaly* lostRow = errors::As<Anomaly>(a.error()); lostRow != nullptr && lostRow->kind == "lost_rows") {
    return Account{id, 0, -1};
  }
  return std::nullopt;
}

}  // namespace

errors::Error TellStaleFromLost(const context::Context& ctx, const Services& p, LostCommits lost) {
  if (p.journal != nullptr) {
    const NodeNameFn nodeName = [&p](int n) { return p.cluster != nullptr ? p.cluster->Name(n) : std::string(); };
    std::vector<LostUpdate> updates;
    for (LostUpdate& u : LostUpdatesIn(p.journal->Entries(), p.traces.get(), nodeName)) {
      if (std::ranges::any_of(lost.found, [&](const LostCommit& f) { return f.account == u.account; })) {
        updates.push_back(std::move(u));
      }
    }
    if (!updates.empty()) return NewLostUpdates({.found = std::move(updates)});
  }
  const Cluster* cluster = p.cluster.get();
  const std::string readNode = cluster != nullptr ? cluster->Name(p.node) : "";
  for (LostCommit& f : lost.found) {
    f.readNode = readNode;
    if (cluster != nullptr && f.acked.node >= 0) f.ackedNode = cluster->Name(f.acked.node);
  }
  if (cluster == nullptr || ctx.Done()) return NewLostCommits(std::move(lost));

  const bool galera = cluster->causality != nullptr && cluster->causality->Get(p.node).galera;
  std::vector<StaleRead> stale;
  bool missing = false;
  size_t asked = 0;
  for (LostCommit& f : lost.found) {
    // What start-up read every node held; a node below it lost it, whoever acknowledged it.
    if (f.acked.node < 0) missing = true;
    if (f.acked.node < 0 || static_cast<size_t>(f.acked.node) >= cluster->nodes.size()) continue;
    if (asked++ >= kAccountsReadAgain) break;
    const std::optional<Account> there =
        ReadAgain(ctx, *cluster->nodes[static_cast<size_t>(f.acked.node)].connector, *p.conf, f.account, false);
    if (!there) continue;
    f.ackedNodeVersion = there->Version;
    if (!Holds(*there, f.acked)) {
      missing = true;
      continue;
    }
    StaleRead r{.account = f.account,
                .acked = f.acked,
                .readVersion = f.readVersion,
                .readBalance = f.readBalance,
                .readStart = f.readStart,
                .readNode = f.readNode,
                .ackedNode = f.ackedNode,
                .ackedNodeVersion = there->Version,
                .syncedVersion = std::nullopt};
    if (galera && f.acked.node != p.node) {
      if (auto synced = ReadAgain(ctx, *p.connector, *p.conf, f.account, true)) r.syncedVersion = synced->Version;
    }
    stale.push_back(std::move(r));
  }
  // A commit missing where it was acknowledged is lost, whatever the other accounts show.
  if (missing || stale.empty()) return NewLostCommits(std::move(lost));
  StaleReads s{.found = std::move(stale), .causality = ""};
  if (cluster->causality != nullptr) s.causality = cluster->causality->Describe(p.node, readNode);
  return NewStaleReads(std::move(s));
}

}  // namespace transfer
