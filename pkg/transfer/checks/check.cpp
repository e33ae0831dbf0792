#include "pkg/transfer/checks/check.h"

#include <limits>
#include <string_view>

#include <fmt/format.h>

#include "pkg/logutils/ctx.h"
#include "pkg/scope/exit.h"
#include "pkg/transfer/core/err.h"
#include "pkg/transfer/core/failure.h"
#include "pkg/transfer/core/metrics.h"
#include "pkg/transfer/core/rand.h"
#include "pkg/transfer/txn/end_read.h"
#include "pkg/transfer/core/router.h"

namespace transfer {

namespace {

std::string HintComment(const std::string& id) { return "/*" + id + "*/"; }

}  // namespace

void NoteRefusal(const context::Context& ctx, std::string_view message, const errors::Error& err) {
  CountRefusal(ctx);
  logutils::FromContext(ctx).Debug(message, {logging::Err(err)});
}

void NoteRefusedMoment(const context::Context& ctx, const errors::Error& err) {
  NoteRefusal(ctx, "Flashback moment refused.", err);
  // A refusal comes back at once: without a pause the round would repeat hundreds of times a
  // second. A tenth of a second is about what a read of the accounts takes, so the plugin keeps
  // its pace.
  context::SleepFor(ctx, kRefusedMomentPause);
}

namespace {

struct OpenedCheck {
  bool readOnly = false;
};

// Steps shared by check and checkSessionHint: a transaction opened at random one way or the other.
// A failure is a ReadFailed: the round passes.
errors::Result<OpenedCheck> OpenTransaction(const context::Context& ctx, mysql::Executor& conn) {
  OpenedCheck opened;
  opened.readOnly = RandIntn(2) == 1;
  const char* statement = opened.readOnly ? "START TRANSACTION READ ONLY " : "BEGIN";
  if (auto r = conn.Exec(ctx, statement); !r) {
    return errors::Fail(ReadFailed(opened.readOnly ? "START TRANSACTION READ ONLY failed" : "BEGIN failed", r.error()));
  }
  return opened;
}

errors::Error SetSnapshot(const context::Context& ctx, mysql::Executor& conn, int64_t ts) {
  auto r = conn.Exec(ctx, fmt::format("SET innodb_snapshot_seq = {}", ts));
  return r ? errors::Error() : r.error();
}

}  // namespace

namespace {

// How many differing accounts carry their history into the report, and how much of it.
constexpr size_t kAccountsExplained = 8;
constexpr size_t kHistoryBefore = 5;  // one more than shown: it gives the first shown entry's change
constexpr size_t kHistoryAfter = 4;

// A read that ignored its snapshot shows the newest state, far past the entries around ts: the
// newest entries join them when the read's version lies among those.
void AddNewestEntries(ssot::Source& truth, const Account& read, ssot::History& h) {
  if (h.newestIncluded || h.entries.empty() || read.Version <= h.entries.back().record.Version) return;
  auto newest = truth.Around(read.ID, std::numeric_limits<int64_t>::max(), kHistoryAfter + 2, 0);
  if (!newest || newest->entries.empty() || read.Version < newest->entries.front().record.Version) return;
  for (const ssot::Entry& e : newest->entries) {
    if (e.ts > h.entries.back().ts) h.entries.push_back(e);
  }
  h.newestIncluded = true;
}

// The first differing account names the failure, as it always has; all of them are kept, with the
// history of the first few taken now, before trimming can reach it.
errors::Error SsotDiffers(const Services& p, int64_t ts, const std::vector<std::pair<Account, int64_t>>& differing) {
  const auto& [first, recorded] = differing.front();
  SsotMismatch m{ts, {}};
  for (const auto& [a, expected] : differing) {
    SsotMismatch::Evidence e{a, {}};
    if (m.accounts.size() < kAccountsExplained) {
      if (auto h = p.sourceTruth->Around(a.ID, ts, kHistoryBefore, kHistoryAfter)) e.history = std::move(*h);
      AddNewestEntries(*p.sourceTruth, a, e.history);
    }
    m.accounts.push_back(std::move(e));
  }
  return NewSsotMismatch(
      fmt::format("check ssot failed: ts {}, id {}, {} != {}", ts, first.ID, first.Balance, recorded), std::move(m));
}

}  // namespace

errors::Error checkAccounts(const Accounts& accounts, const Services& p, int64_t ts, bool flashback, bool atTs) {
  const Config& conf = *p.conf;
  const bool compareSsot = !flashback && atTs && conf.enable_ssot;
  int64_t sum = 0;
  std::vector<std::pair<Account, int64_t>> differing;
  for (const Account& a : accounts) {
    if (compareSsot) {
      auto rec = p.sourceTruth->Query(a.ID, ts);
      if (!rec) {
        if (!differing.empty()) break;  // what was found stands
        return errors::Wrap(rec.error(), "query ssot failed");
      }
      if (rec->Balance != a.Balance) differing.emplace_back(a, rec->Balance);
    }
    sum += a.Balance;
  }
  if (!differing.empty()) return SsotDiffers(p, ts, differing);
  const int64_t expected = conf.row_count * conf.initial_balance;
  if (sum == expected || (flashback && sum == 0)) return {};
  return NewTotalNotMatchError({ts, accounts, sum, expected});
}

errors::Error checkInternal(const context::Context& ctx, mysql::Executor& conn, const Services& p, int64_t ts,
                            const std::string& id, bool atTs) {
  auto accounts = GetAccounts(ctx, conn, RouteScan(*p.conf)(), HintComment(id), "");
  if (!accounts) {
    // The run is ending: the read was interrupted, neither refused nor served, and no caller may
    // judge it.
    if (ctx.Done()) return ctx.Err();
    // Only a refused snapshot matters to the caller (the snapshot plugins probe for it, so it is
    // an expected outcome, counted rather than logged as a failure); any other failed read is
    // transient and the round passes.
    if (SnapshotRefusedAsTooOld(accounts.error())) {
      NoteRefusal(ctx, "Snapshot refused as too old.", accounts.error());
      return NewSnapshotTooOldError(ts);
    }
    return ReadFailed("GetAccounts failed", accounts.error());
  }
  if (errors::Error err = checkAccounts(*accounts, p, ts, false, atTs)) {
    return errors::Wrapf(err, "[{}]check failed : {}", id, err);
  }
  return {};
}

errors::Error check(const context::Context& ctx, const Services& p, int64_t ts, bool useCts, const std::string& id) {
  auto conn = p.connector->Raw().Get(ctx);
  if (!conn) return ReadFailed("create conn failed", conn.error());
  if (auto opened = OpenTransaction(ctx, *conn); !opened) return opened.error();
  scope::Exit rollback([&] { EndRead(ctx, *conn); });
  if (useCts) {
    if (errors::Error err = SetSnapshot(ctx, *conn, ts)) {
      if (SnapshotRefusedAsTooOld(err)) {
        NoteRefusal(ctx, "Snapshot refused as too old.", err);
        return NewSnapshotTooOldError(ts);
      }
      return errors::Wrap(err, "failed to query");
    }
  }
  return checkInternal(ctx, *conn, p, ts, id, useCts);
}

errors::Error checkSessionHint(const context::Context& ctx, const Services& p, int64_t ts, const std::string& id) {
  auto conn = p.connector->Raw().Get(ctx);
  if (!conn) return ReadFailed("create conn failed", conn.error());
  auto opened = OpenTransaction(ctx, *conn);
  if (!opened) return opened.error();
  scope::Exit rollback([&] { EndRead(ctx, *conn); });

  errors::Error err;
  auto accounts = GetAccountsWithSessionHint(ctx, *conn, RouteScan(*p.conf)(), HintComment(id), "", *p.sessionHint);
  if (!accounts) {
    logutils::FromContext(ctx).Error("GetAccountsWithSessionHint failed.", {logging::Err(accounts.error())});
    err = ConvertSnapshotAge(accounts.error(), ts);
  } else if (errors::Error judged = checkAccounts(*accounts, p, ts, false, false)) {
    err = errors::Wrapf(judged, "[{}]check with session hint failed : {}", id, judged);
  }
  if (!err) return {};
  return errors::Wrapf(err, "[session hint] check inconsistency failed, readonly: {}, {}", opened->readOnly, err);
}

errors::Error checkFlashback(const context::Context& ctx, const Services& p, int64_t ts, const std::string& id) {
  auto conn = p.connector->Raw().Get(ctx);
  if (!conn) return errors::Wrap(conn.error(), "create conn failed");
  const Config& conf = *p.conf;
  auto accounts = GetAccountsWithFlashbackQuery(ctx, *conn, RouteScan(conf)(), HintComment(id), "",
                                                conf.flashback_query.min_seconds, conf.flashback_query.max_seconds);
  if (!accounts) {
    if (!FlashbackMomentRefused(accounts.error())) {
      return ReadFailed("GetAccountsWithFlashbackQuery failed", accounts.error());
    }
    NoteRefusedMoment(ctx, accounts.error());
    return {};
  }
  if (errors::Error err = checkAccounts(*accounts, p, ts, true, false)) {
    return errors::Wrapf(err, "[{}]check with flashback query failed, err: {}", id, err);
  }
  return {};
}

errors::Error checkFlashbackSessionHint(const context::Context& ctx, const Services& p, int64_t ts,
                                        const std::string& id) {
  auto conn = p.connector->Raw().Get(ctx);
  if (!conn) return errors::Wrap(conn.error(), "create conn failed");
  auto accounts =
      GetAccountsWithFlashbackQueryAndSessionHint(ctx, *conn, RouteScan(*p.conf)(), HintComment(id), *p.sessionHint);
  if (!accounts) {
    if (!FlashbackMomentRefused(accounts.error())) {
      return ReadFailed("GetAccountsWithFlashbackQueryAndSessionHint failed", accounts.error());
    }
    NoteRefusedMoment(ctx, accounts.error());
    return {};
  }
  if (errors::Error err = checkAccounts(*accounts, p, ts, true, false)) {
    return errors::Wrapf(err, "[{}]check with session hint + flashback query failed : {}", id, err);
  }
  return {};
}

errors::Error checkPeriodically(const context::Context& ctx, const Services& p, int64_t ts,
                                std::chrono::nanoseconds interval, std::chrono::nanoseconds total, bool useCts,
                                const std::string& id) {
  // The source of truth keeps the history at ts for as long as this transaction reads at it. Taken
  // before anything else: trimming may pass ts while the session and the snapshot are set up.
  ssot::PinnedTs pin;
  if (useCts && p.conf->enable_ssot) {
    if (auto pinned = p.sourceTruth->Pin(ts)) pin = std::move(*pinned);
  }
  auto conn = p.connector->Raw().Get(ctx);
  if (!conn) return errors::Wrap(conn.error(), "create conn failed");
  auto tx = conn->BeginReadOnly(ctx);
  if (!tx) return errors::Wrap(tx.error(), "create trx failed");

  logging::Logger logger = logutils::FromContext(ctx);
  auto rollback = [&] {
    errors::Error err = tx->Rollback();
    if (err && !ctx.Done() && !LostConnection(err)) logger.Error("Rollback failed.", {logging::Err(err)});
  };

  if (useCts) {
    if (errors::Error err = SetSnapshot(ctx, *tx, ts)) {
      rollback();
      return errors::Wrap(err, "failed to query");
    }
  }
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + total;
  for (;;) {
    if (errors::Error err = checkInternal(ctx, *tx, p, ts, id, useCts)) {
      rollback();
      return err;
    }
    Clock::time_point wake = std::min(Clock::now() + interval, deadline);
    if (!context::SleepUntil(ctx, wake)) {
      rollback();
      return ctx.Err();
    }
    if (Clock::now() >= deadline) return tx->Commit();
  }
}

}  // namespace transfer
