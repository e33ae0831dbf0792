#include "pkg/transfer/checks/check_plugins.h"

#include <fmt/format.h>

#include "pkg/logutils/ctx.h"
#include "pkg/transfer/checks/check.h"
#include "pkg/transfer/core/pause.h"
#include "pkg/transfer/core/rand.h"
#include "pkg/transfer/failure/err.h"
#include "pkg/transfer/failure/failure.h"

namespace transfer {

errors::Error CheckBalanceRound(const Services& s, const context::Context& ctx, const std::string& id) {
  return Check(ctx, s, s.tso->Next(), s.conf->enable_cts, id);
}

errors::Error CheckSessionHintRound(const Services& s, const context::Context& ctx, const std::string& id) {
  return CheckSessionHint(ctx, s, s.tso->Next(), id);
}

errors::Error CheckFlashbackRead(const Services& s, const context::Context& ctx, const std::string& id) {
  return CheckFlashback(ctx, s, s.tso->Next(), id);
}

errors::Error CheckFlashbackSessionHintRead(const Services& s, const context::Context& ctx, const std::string& id) {
  return CheckFlashbackSessionHint(ctx, s, s.tso->Next(), id);
}

errors::Error ReadSnapshotRound(const Services& s, const context::Context& ctx, const std::string& id) {
  int64_t base = s.globals->SnapshotLowerbound();
  const int64_t current = s.tso->Next();
  // The bound is a timestamp the server refused; one above every timestamp drawn yet is a fault of
  // the driver, and the run ends with it.
  if (current < base) return errors::Errorf("current < base: current {}, base {}", current, base);
  if (base == 0) base = s.tso->Start();
  const int64_t ts = base + RandIntn(current - base);
  errors::Error err = Check(ctx, s, ts, s.conf->enable_cts, id);
  if (const SnapshotTooOldError* old = errors::As<SnapshotTooOldError>(err)) {
    // What the probe looks for: counted as a refusal, and the bound moves up.
    s.globals->TryUpdateSnapshotLowerbound(ctx, old->Ts);
    return {};
  }
  // An inconsistency ends the run like any other check's; a failed read goes to the runner.
  return err;
}

errors::Error ReadTooOldSnapshotRound(const Services& s, const context::Context& ctx, const std::string& id) {
  const int64_t base = s.globals->SnapshotLowerbound();
  const int64_t start = s.tso->Start();
  // Nothing has been refused yet above the source's start: there is no snapshot known to be too
  // old to read at.
  if (base <= start) {
    Pause(ctx, std::chrono::seconds(3));
    return {};
  }
  const int64_t ts = start + RandIntn(base - start);
  errors::Error err = Check(ctx, s, ts, s.conf->enable_cts, id);
  // A server that could not be read has not served the old snapshot.
  if (IsReadFailure(err)) return err;
  if (!errors::As<SnapshotTooOldError>(err)) {
    // Nor has one whose read the end of the run cut short, or that refused the statement for
    // another reason: only a read answered with rows (judged right or wrong) was served.
    if (err && !IsInconsistency(err)) return err;
    return NewAnomaly("snapshot should be too old",
                      {"served_too_old",
                       {},
                       fmt::format("the server served a read at snapshot {}, older than snapshot {}, which it had "
                                   "already refused as too old",
                                   ts, base)});
  }
  return {};
}

errors::Error ReadLongRound(const Services& s, const context::Context& ctx, const std::string& id) {
  const int64_t ts = s.tso->Next();
  logging::Logger logger = logutils::FromContext(ctx).With({logging::Int("ts", ts)});
  logger.Info("Read long start.");
  errors::Error err =
      CheckPeriodically(ctx, s, ts, s.conf->read_long.interval, s.conf->read_long.total, s.conf->enable_cts, id);
  // A failure is the runner's to log, once, with its class: it ends the run or is ridden through.
  if (!err) logger.Info("Read long success.");
  return err;
}

}  // namespace transfer
