#include "pkg/transfer/check_plugins.h"


#include <fmt/format.h>

#include "pkg/logutils/ctx.h"
#include "pkg/transfer/check.h"
#include "pkg/transfer/err.h"
#include "pkg/transfer/failure.h"
#include "pkg/transfer/pause.h"
#include "pkg/transfer/rand.h"

namespace transfer {

errors::Error CheckBalancePlugin::Round(const context::Context& ctx, const std::string& id) {
  return check(ctx, p_, p_.tso->Next(), p_.conf->enable_cts, id);
}

errors::Error CheckSessionHintPlugin::Round(const context::Context& ctx, const std::string& id) {
  return checkSessionHint(ctx, p_, p_.tso->Next(), id);
}

errors::Error CheckFlashbackPlugin::Round(const context::Context& ctx, const std::string& id) {
  if (wait_) {
    if (!Pause(ctx, SecondsToSleep(std::max<int64_t>(0, p_.conf->flashback_query.max_seconds)))) return ctx.Err();
    wait_ = false;
  }
  return checkFlashback(ctx, p_, p_.tso->Next(), id);
}

errors::Error CheckFlashbackSessionHintPlugin::Round(const context::Context& ctx, const std::string& id) {
  if (wait_) {
    if (!Pause(ctx, std::chrono::seconds(20))) return ctx.Err();
    wait_ = false;
  }
  return checkFlashbackSessionHint(ctx, p_, p_.tso->Next(), id);
}

errors::Error ReadSnapshotPlugin::Round(const context::Context& ctx, const std::string& id) {
  int64_t base = p_.globals->SnapshotLowerbound();
  const int64_t current = p_.tso->Next();
  if (current < base) {
    logutils::FromContext(ctx).Fatal("current < base", {logging::Int("current", current), logging::Int("base", base)});
  }
  if (base == 0) base = p_.tso->Start();
  const int64_t ts = base + RandIntn(current - base);
  errors::Error err = check(ctx, p_, ts, p_.conf->enable_cts, id);
  if (const SnapshotTooOldError* old = errors::As<SnapshotTooOldError>(err)) {
    p_.globals->TryUpdateSnapshotLowerbound(ctx, old->Ts);
  }
  // A read that could not be made goes to the runner, which backs off; nothing else ends the round.
  if (IsReadFailure(err)) return err;
  return {};
}

errors::Error ReadTooOldSnapshotPlugin::Round(const context::Context& ctx, const std::string& id) {
  const int64_t base = p_.globals->SnapshotLowerbound();
  const int64_t start = p_.tso->Start();
  // Nothing has been refused yet above the source's start: there is no snapshot known to be too
  // old to read at.
  if (base <= start) {
    Pause(ctx, std::chrono::seconds(3));
    return {};
  }
  const int64_t ts = start + RandIntn(base - start);
  errors::Error err = check(ctx, p_, ts, p_.conf->enable_cts, id);
  // A server that could not be read has not served the old snapshot.
  if (IsReadFailure(err)) return err;
  if (!errors::As<SnapshotTooOldError>(err)) {
    // Nor has one whose read the end of the run cut short, or that refused the statement for
    // another reason: only a read answered with rows (judged right or wrong) was served.
    if (err && !IsInconsistency(err)) return err;
    return NewAnomaly("snapshot should be too old",
                      {"served_too_old", {},
                       fmt::format("the server served a read at snapshot {}, older than snapshot {}, which it had "
                                   "already refused as too old",
                                   ts, base)});
  }
  return {};
}

errors::Error ReadLongSnapshotPlugin::Round(const context::Context& ctx, const std::string& id) {
  const int64_t ts = p_.tso->Next();
  logging::Logger logger = logutils::FromContext(ctx).With({logging::Int("ts", ts)});
  logger.Info("Read long start.");
  errors::Error err = checkPeriodically(ctx, p_, ts, interval_, total_, p_.conf->enable_cts, id);
  if (!err) {
    logger.Info("Read long success.");
  } else if (!errors::Is(err, context::Canceled()) && !IsReadFailure(err)) {
    logger.Error("Read long failed.", {logging::Err(err)});
  }
  return err;
}

}  // namespace transfer
