#include "pkg/transfer/checks/check_quiesced.h"

#include <vector>

#include <fmt/format.h>

#include "pkg/scope/exit.h"
#include "pkg/transfer/checks/check.h"
#include "pkg/transfer/checks/check_read.h"
#include "pkg/transfer/core/clock.h"
#include "pkg/transfer/core/router.h"
#include "pkg/transfer/failure/err.h"
#include "pkg/transfer/failure/failure.h"
#include "pkg/transfer/observe/metrics.h"

namespace transfer {

namespace {

// How often the wait looks whether the last transfer in flight has ended: a transfer takes
// milliseconds, and the transfers stand still for as long as the check waits.
constexpr std::chrono::milliseconds kQuietPoll{2};

// Waits until no transfer is in flight; false when `limit` passed first, or the context ended.
bool AwaitQuiet(const context::Context& ctx, const Clock& clock, const TransferHold& hold,
                std::chrono::nanoseconds limit) {
  const Clock::TimePoint until = clock.Now() + std::chrono::ceil<Clock::TimePoint::duration>(limit);
  for (;;) {
    if (hold.InFlight() == 0) return true;
    if (clock.Now() >= until || !clock.SleepFor(ctx, kQuietPoll)) return false;
  }
}

// Every account at least at the version an acknowledged commit left on it, and at that version
// with its balance: no transfer is in flight, so every acknowledgement came before the read.
errors::Error CheckEveryAcknowledged(const Accounts& accounts, const Services& p,
                                     std::chrono::nanoseconds readStart) {
  std::vector<LostCommit> found;
  for (const Account& a : accounts) {
    const Acked::State st = p.acked->Get(a.ID);
    if (st.version < 0) continue;
    if (a.Version > st.version || (a.Version == st.version && a.Balance == st.balance)) continue;
    found.push_back({.account = a.ID, .acked = st, .readVersion = a.Version, .readBalance = a.Balance, .tag = 0,
                     .readStart = readStart});
  }
  if (found.empty()) return {};
  return NewLostCommits({.found = std::move(found), .byTransfer = false});
}

}  // namespace

errors::Error JudgeQuiescent(const Accounts& accounts, const Services& p, Clock::TimePoint now) {
  if (errors::Error err = CheckAccounts(accounts, p, 0, false, false)) return err;
  int64_t versions = 0;
  for (const Account& a : accounts) versions += a.Version;
  const int64_t step = versions - p.versionsAtStart;
  if (step % 2 != 0) {
    const std::string sentence = fmt::format(
        "with no transfer in flight the accounts' versions add up to {}, {:+} from start-up's {}: an odd step, and "
        "every whole transfer adds two; a transfer shows on one of its accounts and not on the other",
        versions, step, p.versionsAtStart);
    return NewAnomaly("[atomicity]Inconsistency Detected: " + sentence, Anomaly("odd_versions", {}, sentence));
  }
  // Another node may not have applied what this one acknowledged, unless the cluster is causal.
  if (p.acked == nullptr || (p.nodes > 1 && !p.conf->causal_reads)) return {};
  const std::chrono::nanoseconds readStart = p.acked->Since(now);
  if (errors::Error err = CheckEveryAcknowledged(accounts, p, readStart)) return err;
  const uint64_t acknowledged = p.acked->Committed();
  if (step / 2 < static_cast<int64_t>(acknowledged)) {
    return NewMissingTransfers({.held = step / 2, .acknowledged = acknowledged, .inDoubt = p.acked->InDoubt()});
  }
  return {};
}

errors::Error QuiescedCheck::operator()(const context::Context& ctx, const std::string& id) const {
  const Services& p = *s_;
  const Clock& clock = *ClockOf(ctx);
  // The transfers run in between; a stop cuts the pause, and the round judged nothing.
  if (!clock.SleepFor(ctx, p.conf->check_quiesced.interval)) return {};
  if (p.transferHold == nullptr) return errors::New("check_quiesced has no transfer gate to hold");

  TransferHold& hold = *p.transferHold;
  const Clock::TimePoint heldAt = clock.Now();
  hold.Hold();
  scope::Exit release([&] {
    hold.Release();
    CountHold(ctx, clock.Now() - heldAt);
  });
  if (!AwaitQuiet(ctx, clock, hold, quietLimit_)) {
    if (ctx.Done()) return ctx.Err();
    const int64_t still = hold.InFlight();
    return ReadFailed(
        "check_quiesced found no quiescent moment",
        NewUnavailable("transfers stayed in flight",
                       fmt::format("{} transfer {} still in flight {} after the transfers were held back (a lock wait, "
                                   "a server that does not answer); they were let go unread",
                                   still, still == 1 ? "was" : "were",
                                   fmt::format("{:.1f}s", std::chrono::duration<double>(quietLimit_).count()))));
  }
  const CheckedRead r{.opening = kOpenReadOnly,
                      .snapshotTs = std::nullopt,
                      .setSnapshot = false,
                      .read = {.tables = RouteScan(*p.conf)(), .hint = HintComment(id), .sessionVar = "",
                               .partitions = nullptr, .clause = ""},
                      .what = "GetAccounts failed"};
  return RunCheck(ctx, p.connector->Raw(), r, [&](const Accounts& accounts) -> errors::Error {
    if (errors::Error err = JudgeQuiescent(accounts, p, clock.Now())) {
      return errors::Wrapf(err, "[{}]quiescent check failed : {}", id, err);
    }
    return {};
  });
}

}  // namespace transfer
