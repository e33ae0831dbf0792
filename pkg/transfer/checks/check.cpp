#include "pkg/transfer/checks/check.h"

#include <limits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "pkg/scope/exit.h"
#include "pkg/transfer/checks/check_read.h"
#include "pkg/transfer/checks/stale_read.h"
#include "pkg/transfer/core/clock.h"
#include "pkg/transfer/core/router.h"
#include "pkg/transfer/failure/err.h"
#include "pkg/transfer/failure/failure.h"
#include "pkg/transfer/observe/metrics.h"
#include "pkg/transfer/txn/end_read.h"

namespace transfer {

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

// The accounts 0 .. row_count - 1 that a read sorted by id does not hold.
std::vector<int64_t> Missing(const Accounts& accounts, int64_t rowCount) {
  std::vector<int64_t> out;
  int64_t next = 0;
  for (const Account& a : accounts) {
    if (a.ID < next || a.ID >= rowCount) continue;  // read twice, or not the bank's: the total tells
    for (; next < a.ID; next++) out.push_back(next);
    next = a.ID + 1;
  }
  for (; next < rowCount; next++) out.push_back(next);
  return out;
}

// A read of the latest state that began at `readStart` must find every commit acknowledged before:
// an account below such a commit's version, or at it with another balance, is a commit the server
// lost or a stale read, told apart by reading it again where it was acknowledged (stale_read.h).
// Held to it: a single server, the node that acknowledged, or any node of a cluster declared causal.
errors::Error CheckAcknowledged(const context::Context& ctx, const Accounts& accounts, const Services& p,
                                Clock::TimePoint readStart) {
  if (p.acked == nullptr) return {};
  const std::chrono::nanoseconds began = p.acked->Since(readStart);
  const bool anyNode = p.nodes <= 1 || p.conf->causal_reads;
  const Share& share = p.conf->shard;
  std::vector<LostCommit> found;
  for (const Account& a : accounts) {
    // Another share's accounts move under this process, acknowledged to another one.
    if (!share.Holds(a.ID)) continue;
    const Acked::State st = p.acked->Get(a.ID);
    if (st.version < 0 || st.at >= began) continue;
    if (!anyNode && st.node >= 0 && st.node != p.node) continue;
    if (a.Version > st.version || (a.Version == st.version && a.Balance == st.balance)) continue;
    found.push_back({.account = a.ID, .acked = st, .readVersion = a.Version, .readBalance = a.Balance, .tag = 0,
                     .readStart = began});
  }
  if (found.empty()) return {};
  // Read again where each was acknowledged: a stale read, a lost commit or a lost update.
  return TellStaleFromLost(ctx, p, {.found = std::move(found), .byTransfer = false});
}

AccountsRead ReadOf(const Services& p, const std::string& id) {
  return {.tables = RouteScan(*p.conf)(), .hint = HintComment(id), .sessionVar = "", .partitions = nullptr,
          .clause = ""};
}

}  // namespace

errors::Error CheckAccounts(const Accounts& accounts, const Services& p, int64_t ts, bool flashback, bool atTs) {
  const Config& conf = *p.conf;
  if (flashback && accounts.empty()) return {};
  if (std::vector<int64_t> missing = Missing(accounts, conf.row_count); !missing.empty()) {
    return NewLostRows(std::move(missing), "a read of every account");
  }
  // A row the bank never had (a new id, even with a balance of 0, which leaves the total whole).
  if (static_cast<int64_t>(accounts.size()) > conf.row_count) {
    std::vector<int64_t> strangers;
    for (const Account& a : accounts) {
      if (a.ID < 0 || a.ID >= conf.row_count) strangers.push_back(a.ID);
    }
    if (!strangers.empty()) return NewStrangeRows(std::move(strangers), conf.row_count, "a read of every account");
  }
  const bool compareSsot = !flashback && atTs && conf.enable_ssot;
  int64_t sum = 0;
  std::vector<std::pair<Account, int64_t>> differing;
  for (const Account& a : accounts) {
    // The source of truth knows this process's transfers only: its share's accounts.
    if (compareSsot && conf.shard.Holds(a.ID)) {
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
  if (sum == expected) return {};
  return NewTotalNotMatchError({ts, accounts, sum, expected});
}

errors::Error Check(const context::Context& ctx, const Services& p, int64_t ts, bool useCts, const std::string& id) {
  const CheckedRead r{.opening = EitherOpening(),
                      .snapshotTs = ts,
                      .setSnapshot = useCts,
                      .read = ReadOf(p, id),
                      .what = "GetAccounts failed"};
  const Clock::TimePoint readStart = ClockOf(ctx)->Now();
  return RunCheck(ctx, p.connector->Raw(), r, [&](const Accounts& accounts) -> errors::Error {
    errors::Error err = CheckAccounts(accounts, p, ts, false, useCts);
    // A read at a snapshot of its own may lie before an acknowledgement; the latest may not.
    if (!err && !useCts) err = CheckAcknowledged(ctx, accounts, p, readStart);
    if (err) return errors::Wrapf(err, "[{}]check failed : {}", id, err);
    return {};
  });
}

errors::Error CheckSessionHint(const context::Context& ctx, const Services& p, int64_t ts, const std::string& id) {
  CheckedRead r{.opening = EitherOpening(), .snapshotTs = ts, .read = ReadOf(p, id),
                .what = "GetAccountsWithSessionHint failed"};
  r.read.partitions = p.sessionHint.get();
  const Clock::TimePoint readStart = ClockOf(ctx)->Now();
  errors::Error err = RunCheck(ctx, p.connector->Raw(), r, [&](const Accounts& accounts) -> errors::Error {
    errors::Error judged = CheckAccounts(accounts, p, ts, false, false);
    if (!judged) judged = CheckAcknowledged(ctx, accounts, p, readStart);
    if (judged) {
      return errors::Wrapf(judged, "[{}]check with session hint failed : {}", id, judged);
    }
    return {};
  });
  // What the server served or refused is told with how the transaction was opened.
  if (IsInconsistency(err) || errors::As<SnapshotTooOldError>(err)) {
    return errors::Wrapf(err, "[session hint] check inconsistency failed, readonly: {}, {}", r.opening == kOpenReadOnly,
                         err);
  }
  return err;
}

errors::Error CheckFlashback(const context::Context& ctx, const Services& p, int64_t ts, const std::string& id) {
  const Config& conf = *p.conf;
  CheckedRead r{.opening = "", .snapshotTs = std::nullopt, .read = ReadOf(p, id),
                .what = "GetAccountsWithFlashbackQuery failed"};
  r.read.clause = FlashbackClauseBack(ctx, conf.flashback_query.min_seconds, conf.flashback_query.max_seconds);
  return RunCheck(ctx, p.connector->Raw(), r, [&](const Accounts& accounts) -> errors::Error {
    if (errors::Error err = CheckAccounts(accounts, p, ts, true, false)) {
      return errors::Wrapf(err, "[{}]check with flashback query failed, err: {}", id, err);
    }
    return {};
  });
}

errors::Error CheckFlashbackSessionHint(const context::Context& ctx, const Services& p, int64_t ts,
                                        const std::string& id) {
  CheckedRead r{.opening = "", .snapshotTs = std::nullopt, .read = ReadOf(p, id),
                .what = "GetAccountsWithFlashbackQueryAndSessionHint failed"};
  r.read.partitions = p.sessionHint.get();
  r.read.clause = FlashbackClauseBack(ctx, kHintedFlashbackWindow.minSeconds, kHintedFlashbackWindow.maxSeconds);
  return RunCheck(ctx, p.connector->Raw(), r, [&](const Accounts& accounts) -> errors::Error {
    if (errors::Error err = CheckAccounts(accounts, p, ts, true, false)) {
      return errors::Wrapf(err, "[{}]check with session hint + flashback query failed : {}", id, err);
    }
    return {};
  });
}

errors::Error CheckPeriodically(const context::Context& ctx, const Services& p, int64_t ts,
                                std::chrono::nanoseconds interval, std::chrono::nanoseconds total, bool useCts,
                                const std::string& id) {
  // The source of truth keeps the history at ts for as long as this transaction reads at it. Taken
  // before anything else: trimming may pass ts while the session and the snapshot are set up.
  ssot::PinnedTs pin;
  if (useCts && p.conf->enable_ssot) {
    if (auto pinned = p.sourceTruth->Pin(ts)) pin = std::move(*pinned);
  }
  auto conn = OpenCheckSession(ctx, p.connector->Raw());
  if (!conn) return conn.error();
  if (auto opened = conn->Exec(ctx, "START TRANSACTION READ ONLY"); !opened) {
    return MapReadFailure(ctx, opened.error(), "START TRANSACTION READ ONLY failed");
  }
  // Unless the transaction commits at its end.
  scope::Exit rollback([&] { EndRead(ctx, *conn); });
  const std::optional<int64_t> snapshot = ts;
  if (useCts) {
    if (auto set = conn->Exec(ctx, fmt::format("SET innodb_snapshot_seq = {}", ts)); !set) {
      return MapReadFailure(ctx, set.error(), "failed to query", snapshot);
    }
  }
  const AccountsRead read = ReadOf(p, id);
  const Judge judge = [&](const Accounts& accounts) -> errors::Error {
    if (errors::Error err = CheckAccounts(accounts, p, ts, false, useCts)) {
      return errors::Wrapf(err, "[{}]check failed : {}", id, err);
    }
    return {};
  };
  const Clock& clock = *ClockOf(ctx);
  using Duration = Clock::TimePoint::duration;
  const Clock::TimePoint deadline = clock.Now() + std::chrono::duration_cast<Duration>(total);
  for (;;) {
    auto accounts = ReadAccounts(ctx, *conn, read);
    if (!accounts) return MapReadFailure(ctx, accounts.error(), "GetAccounts failed", snapshot);
    if (errors::Error err = JudgeAndCount(ctx, *accounts, judge)) return err;
    const Clock::TimePoint wake = std::min(clock.Now() + std::chrono::duration_cast<Duration>(interval), deadline);
    if (!clock.SleepUntil(ctx, wake)) return ctx.Err();
    if (clock.Now() >= deadline) break;
  }
  rollback.Release();
  if (auto committed = conn->Exec(ctx, "COMMIT"); !committed) {
    return MapReadFailure(ctx, committed.error(), "COMMIT failed");
  }
  return {};
}

}  // namespace transfer
