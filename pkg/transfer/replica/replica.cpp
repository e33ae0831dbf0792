#include "pkg/transfer/replica/replica.h"

#include <fmt/format.h>

#include "pkg/log/log.h"
#include "pkg/logutils/ctx.h"
#include "pkg/transfer/checks/check_read.h"
#include "pkg/transfer/checks/explain_copy.h"
#include "pkg/transfer/core/router.h"
#include "pkg/transfer/failure/err.h"
#include "pkg/transfer/failure/failure.h"
#include "pkg/transfer/replica/copy_watch.h"
#include "pkg/transfer/replica/replica_catch_up.h"
#include "pkg/transfer/replica/two_sided_read.h"

namespace transfer {

namespace {

// The applied log index of the primary, from its status.
errors::Result<int64_t> GetLsn(const context::Context& ctx, mysql::Executor& conn) {
  auto rows = conn.Query(ctx, "SHOW GLOBAL STATUS LIKE 'Applied_index'");
  if (!rows) return errors::Fail(rows.error());
  if (!rows->Next()) {
    if (errors::Error err = rows->Err()) return errors::Fail(err);
    return errors::Fail(errors::New("empty result"));
  }
  std::string name;
  int64_t lsn = 0;
  if (errors::Error err = rows->Scan(name, lsn)) return errors::Fail(err);
  if (errors::Error err = rows->Err()) return errors::Fail(err);
  return lsn;
}

// Both sides of the replica read check. With `ts`, both at that snapshot once the replica has
// applied the primary's log; without, each side in a view of its own, so that a read of several
// tables is one view of that side (the two need not be at one moment).
errors::Error ReadAndCompare(const context::Context& ctx, mysql::PooledConn& primary, mysql::PooledConn& replica,
                             const Config& conf, std::optional<int64_t> ts, const std::string& id) {
  const std::vector<std::string> tables = RouteScan(conf)();
  const std::string hint = HintComment(id);
  TwoSidedRead r{.snapshotTs = ts,
                 .primary = {.read = {.tables = tables, .hint = hint}, .what = "read leader failed"},
                 .replica = {.read = {.tables = tables,
                                      .hint = hint + conf.replica_read.replica_read_hint,
                                      .sessionVar = conf.replica_read.session_var},
                             .what = "read follower failed"},
                 .between = nullptr,
                 .tag = ""};
  if (ts) {
    r.between = [&](mysql::Executor& primarySide, mysql::Executor& replicaSide) -> errors::Error {
      auto lsn = GetLsn(ctx, primarySide);
      if (!lsn) return MapReadFailure(ctx, lsn.error(), "master get lsn failed", ts);
      if (auto set = replicaSide.Exec(ctx, "SET read_lsn = ?", *lsn); !set) {
        return MapReadFailure(ctx, set.error(), "slave wait lsn failed", ts);
      }
      return {};
    };
  }
  return ReadBothSides(ctx, primary, replica, r, [&](const Accounts& m, const Accounts& s) {
    return CompareReplicaAccounts(m, s, conf, ReplicaCheck::kRead, ts.value_or(0), id);
  });
}

struct Wording {
  std::string_view tag;
  std::string tsSuffix;
  std::string totalTag;
};

Wording WordingFor(ReplicaCheck kind, int64_t ts, const std::string& id) {
  if (kind == ReplicaCheck::kRead) {
    return {"[replica]", fmt::format(", ts: {}", ts), fmt::format("[{}, replica]", id)};
  }
  return {"[session hint]", "", fmt::format("[{}][session hint]", id)};
}

// One account read on both sides, told by how far the replica's version is from the primary's.
Anomaly CopyDiffers(const Account& m, const Account& s) {
  if (s.Version < m.Version) {
    return {
        "stale_copy",
        {m.ID},
        fmt::format("the replica served account {} at version {} (balance {}) where the primary had reached version "
                    "{} (balance {}): it had not applied the primary's writes",
                    m.ID, s.Version, s.Balance, m.Version, m.Balance)};
  }
  if (s.Version == m.Version) {
    return {"copy_differs", {m.ID},
            fmt::format("the replica holds balance {} for account {} at version {}, where the primary holds {} at the "
                        "same version: a write was lost or changed on the way",
                        s.Balance, m.ID, s.Version, m.Balance)};
  }
  return {"copy_ahead", {m.ID},
          fmt::format("the replica served account {} at version {} (balance {}), newer than the primary's version {} "
                      "(balance {}) read at the same snapshot",
                      m.ID, s.Version, s.Balance, m.Version, m.Balance)};
}

}  // namespace

errors::Error CompareReplicaAccounts(const Accounts& primary, const Accounts& replica, const Config& conf,
                                     ReplicaCheck kind, int64_t ts, const std::string& id, bool caughtUp,
                                     std::string_view caughtUpTo) {
  const Wording w = WordingFor(kind, ts, id);
  if (primary.size() != replica.size()) {
    return NewAnomaly(fmt::format("{}Inconsistency Detected: result size not match (master: {}, slave: {}{})", w.tag,
                                  primary.size(), replica.size(), w.tsSuffix),
                      {"copy_rows", {},
                       fmt::format("the replica returned {} accounts where the primary returned {}", replica.size(),
                                   primary.size())});
  }
  const bool everyBalance = kind == ReplicaCheck::kRead && conf.enable_cts;
  const bool behindCounts = conf.replica_strong_consistency || caughtUp;
  // The report names the first pair that differs; the diagnosis every one.
  const auto withEvidence = [&](errors::Error report) {
    CopyEvidence e{.differing = {}, .caughtUp = caughtUp, .position = std::string(caughtUpTo)};
    for (size_t i = 0; i < primary.size(); ++i) {
      const Account& m = primary[i];
      const Account& s = replica[i];
      if (s.ID != m.ID) break;
      e.primaryTotal += m.Balance;
      e.copyTotal += s.Balance;
      if (s.Version < m.Version) e.versionsBehind += m.Version - s.Version;
      if (((everyBalance || s.Version == m.Version) && s.Balance != m.Balance) ||
          (behindCounts && s.Version < m.Version)) {
        e.differing.push_back({m, s});
      }
    }
    return WithCopyEvidence(report, std::move(e));
  };
  int64_t primaryTotal = 0;
  int64_t replicaTotal = 0;
  for (size_t i = 0; i < primary.size(); ++i) {
    const Account& m = primary[i];
    const Account& s = replica[i];
    if (s.ID != m.ID) {
      return NewAnomaly(
          fmt::format("{}Inconsistency Detected: account id not matched (master id = {}, slave id = {}{})", w.tag, m.ID,
                      s.ID, w.tsSuffix),
          {"copy_rows", {m.ID, s.ID},
           fmt::format("the replica returned account {} where the primary returned account {}", s.ID, m.ID)});
    }
    if ((everyBalance || s.Version == m.Version) && s.Balance != m.Balance) {
      return withEvidence(NewAnomaly(
          fmt::format(
              "{}Inconsistency Detected: balance not match (id = {}, master balance = {}, slave balance = {}{})", w.tag,
              i, m.Balance, s.Balance, w.tsSuffix),
          CopyDiffers(m, s)));
    }
    if (behindCounts && s.Version < m.Version) {
      return withEvidence(
          NewAnomaly(fmt::format("{}Inconsistency Detected: slave version is earlier than master (id = {}, master "
                                 "version = {}, slave version = {}{})",
                                 w.tag, i, m.Version, s.Version, w.tsSuffix),
                     CopyDiffers(m, s)));
    }
    replicaTotal += s.Balance;
    primaryTotal += m.Balance;
  }
  const int64_t expectTotal = conf.row_count * conf.initial_balance;
  if (expectTotal != replicaTotal || expectTotal != primaryTotal) {
    return NewAnomaly(
        fmt::format("{}Inconsistency Detected: total balances not match (expect total balance = {}, master total "
                    "balance = {}, slave total balance = {})",
                    w.totalTag, expectTotal, primaryTotal, replicaTotal),
        {"copy_total", {},
         fmt::format("the accounts add up to {} on the primary and {} on the replica, {} expected", primaryTotal,
                     replicaTotal, expectTotal)});
  }
  return {};
}

errors::Error CheckReplica(const context::Context& ctx, TSO& tso, mysql::Pool& primary, mysql::Pool& replica,
                           const Config& conf, const std::string& id, bool* ownViews, CopyWatch* watch,
                           std::optional<PendingRead>* pending) {
  auto primaryConn = OpenCheckSession(ctx, primary);
  if (!primaryConn) return primaryConn.error();
  auto replicaConn = OpenCheckSession(ctx, replica);
  if (!replicaConn) return replicaConn.error();
  if (!conf.enable_cts) {
    if (ownViews == nullptr || !*ownViews) {
      CatchUpCheck caughtUp = CheckAfterCatchUp(ctx, *primaryConn, *replicaConn, conf, id, pending);
      if (watch != nullptr && caughtUp.outcome == CatchUpCheck::Outcome::kBehind) watch->NoteBehind();
      if (caughtUp.outcome == CatchUpCheck::Outcome::kCompared) {
        if (watch != nullptr && caughtUp.reached) watch->NoteCaughtUp();
        return caughtUp.err;
      }
      if (caughtUp.outcome == CatchUpCheck::Outcome::kUnsupported && ownViews != nullptr) *ownViews = true;
    }
    return ReadAndCompare(ctx, *primaryConn, *replicaConn, conf, std::nullopt, id);
  }
  // The transactions have ended by the time the error is judged; the connections go back after
  // it, the replica's first (reverse order of declaration).
  return ReadAndCompare(ctx, *primaryConn, *replicaConn, conf, tso.Next(), id);
}

errors::Error ReplicaReadRound::operator()(const context::Context& ctx, const std::string& id) {
  CopyWatch* watch = s.copies ? &s.copies->replica : nullptr;
  errors::Error err =
      CheckReplica(ctx, *s.tso, s.connector->Raw(), s.replica->Raw(), *s.conf, id, &ownViews, watch, &pending);
  // A replica that stopped applying passes every comparison; only it can say so.
  if (!err && watch != nullptr) err = watch->Look(ctx, s.replica->Raw(), s.connector->Raw(), s.xaTag);
  return DropIgnoredReadFailure(ctx, s.conf->ignore_read_error, std::move(err), "Check replica consistent failed.");
}

}  // namespace transfer
