#include "pkg/transfer/checks/check_read.h"

#include <fmt/format.h>

#include "pkg/logutils/ctx.h"
#include "pkg/scope/exit.h"
#include "pkg/transfer/core/clock.h"
#include "pkg/transfer/core/rand.h"
#include "pkg/transfer/failure/err.h"
#include "pkg/transfer/failure/failure.h"
#include "pkg/transfer/observe/metrics.h"
#include "pkg/transfer/txn/end_read.h"

namespace transfer {

std::string HintComment(std::string_view traceId) { return fmt::format("/*{}*/", traceId); }

std::string_view EitherOpening() { return RandIntn(2) == 1 ? kOpenReadOnly : kOpenBegin; }

void NoteRefusal(const context::Context& ctx, std::string_view message, const errors::Error& err) {
  CountRefusal(ctx);
  logutils::FromContext(ctx).Debug(message, {logging::Err(err)});
}

void NoteRefusedMoment(const context::Context& ctx, const errors::Error& err) {
  NoteRefusal(ctx, "Flashback moment refused.", err);
  // A refusal comes back at once: without a pause the round would repeat hundreds of times a
  // second. A tenth of a second is about what a read of the accounts takes, so the plugin keeps
  // its pace.
  ClockOf(ctx)->SleepFor(ctx, kRefusedMomentPause);
}

errors::Error MapReadFailure(const context::Context& ctx, const errors::Error& err, std::string_view what,
                             std::optional<int64_t> snapshotTs) {
  // The run is ending: the read was interrupted, neither refused nor served, and no caller may
  // judge it.
  if (ctx.Done()) return ctx.Err();
  if (IsInconsistency(err)) return err;
  if (snapshotTs && SnapshotRefusedAsTooOld(err)) {
    NoteRefusal(ctx, "Snapshot refused as too old.", err);
    return NewSnapshotTooOldError(*snapshotTs);
  }
  return ReadFailed(what, err);
}

errors::Error DropIgnoredReadFailure(const context::Context& ctx, bool ignoreReadErrors, errors::Error err,
                                     std::string_view message) {
  if (!err || !ignoreReadErrors || !IsReadFailure(err) || IsInconsistency(err)) return err;
  logutils::FromContext(ctx).WithoutStack().Error(message, {logging::Err(err)});
  return {};
}

errors::Result<mysql::PooledConn> OpenCheckSession(const context::Context& ctx, mysql::Pool& side) {
  auto conn = side.Get(ctx);
  if (!conn) return errors::Fail(MapReadFailure(ctx, conn.error(), "create conn failed"));
  return conn;
}

errors::Error JudgeAndCount(const context::Context& ctx, const Accounts& accounts, const Judge& judge) {
  errors::Error err = judge(accounts);
  if (!err) CountCheckedRead(ctx);
  return err;
}

errors::Error RunCheck(const context::Context& ctx, mysql::Pool& side, const CheckedRead& r, const Judge& judge) {
  auto conn = OpenCheckSession(ctx, side);
  if (!conn) return conn.error();
  errors::Result<Accounts> accounts;
  {
    if (!r.opening.empty()) {
      if (auto opened = conn->Exec(ctx, r.opening); !opened) {
        const std::string_view words = r.opening.substr(0, r.opening.find_last_not_of(' ') + 1);
        return MapReadFailure(ctx, opened.error(), fmt::format("{} failed", words));
      }
    }
    // Ends the view before the judging: the session is not held while the accounts are weighed.
    scope::Exit end([&] {
      if (!r.opening.empty()) EndRead(ctx, *conn);
    });
    if (r.setSnapshot && r.snapshotTs) {
      if (auto set = conn->Exec(ctx, fmt::format("SET innodb_snapshot_seq = {}", *r.snapshotTs)); !set) {
        return MapReadFailure(ctx, set.error(), "failed to query", r.snapshotTs);
      }
    }
    accounts = ReadAccounts(ctx, *conn, r.read);
  }
  if (!accounts) {
    if (!r.read.clause.empty() && !ctx.Done() && FlashbackMomentRefused(accounts.error())) {
      NoteRefusedMoment(ctx, accounts.error());
      return {};
    }
    return MapReadFailure(ctx, accounts.error(), r.what, r.snapshotTs);
  }
  return JudgeAndCount(ctx, *accounts, judge);
}

}  // namespace transfer
