#include "pkg/transfer/replica/copy_watch.h"

#include <fmt/format.h>

#include "pkg/log/log.h"
#include "pkg/logutils/ctx.h"
#include "pkg/scope/exit.h"
#include "pkg/transfer/failure/err.h"

namespace transfer {

namespace {

int64_t Seconds(Clock::TimePoint::duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

}  // namespace

CopyWatch::CopyWatch(std::string name, std::shared_ptr<const Clock> clock)
    : name_(std::move(name)), clock_(clock ? std::move(clock) : RealClock()) {}

void CopyWatch::NoteBehind() {
  std::lock_guard lk(mu_);
  timedOut_ = true;
  if (!behindSince_) behindSince_ = clock_->Now();
}

void CopyWatch::NoteCaughtUp() {
  std::lock_guard lk(mu_);
  timedOut_ = false;
  behindSince_.reset();
}

errors::Error CopyWatch::Look(const context::Context& ctx, mysql::Executor& copy, mysql::Executor& primary,
                              std::string_view xaTag) {
  const Time now = clock_->Now();
  {
    std::lock_guard lk(mu_);
    if (unwatched_ || asking_ || now < nextAsk_) return {};
    asking_ = true;
    nextAsk_ = now + kAskEvery;
  }
  scope::Exit done([&] {
    std::lock_guard lk(mu_);
    asking_ = false;
  });
  const logging::Logger log = logutils::FromContext(ctx).WithoutStack();
  auto asked = AskCopyStatus(ctx, copy);
  if (!asked) {
    if (errors::As<CopyStatusRefused>(asked.error())) {
      std::lock_guard lk(mu_);
      unwatched_ = true;
      log.Info("The copy does not say how far it has applied the primary's changes; its lag is not watched.",
               {logging::String("copy", name_), logging::Err(asked.error())});
    }
    // A copy that cannot be reached right now: its checks count that already.
    return {};
  }
  if (!*asked) {
    std::lock_guard lk(mu_);
    unwatched_ = true;
    log.Info("The copy replicates from no server it tells of; its lag is not watched.",
             {logging::String("copy", name_)});
    return {};
  }
  const CopyStatus& s = **asked;
  if (const CopyThread* t = s.Broken()) {
    const std::string what = t == &s.applier ? "applying" : "receiving";
    std::string sentence = fmt::format("the {} stopped {} the primary's changes: {}", name_, what, DescribeStop(s, *t));
    std::string text = sentence;
    std::lock_guard lk(mu_);
    status_ = s;
    askedAt_ = now;
    return NewAnomaly(std::move(text), Anomaly("copy_stopped", {}, std::move(sentence)));
  }
  bool still = false;
  {
    std::lock_guard lk(mu_);
    still = Record(s, now);
  }
  if (still) {
    if (errors::Error err = Stuck(ctx, copy, primary, xaTag, now)) return err;
  }
  std::lock_guard lk(mu_);
  Warn(ctx, still, now);
  return {};
}

bool CopyWatch::Record(const CopyStatus& s, Time now) {
  status_ = s;
  askedAt_ = now;
  if (s.applier.Stopped()) {
    if (!stoppedSince_) stoppedSince_ = now;
  } else {
    stoppedSince_.reset();
  }
  const bool lags = s.applier.Stopped() || !s.secondsBehind || *s.secondsBehind > 0;
  if (timedOut_ || lags) {
    if (!behindSince_) behindSince_ = now;
  } else {
    behindSince_.reset();
  }
  timedOut_ = false;
  const std::string position = s.Position();
  if (position != position_) {
    position_ = position;
    positionSince_ = now;
  }
  return !s.applier.Stopped() && s.HasUnapplied() && now - positionSince_ >= kStillAfter;
}

errors::Error CopyWatch::Stuck(const context::Context& ctx, mysql::Executor& copy, mysql::Executor& primary,
                               std::string_view xaTag, Time now) {
  // An applier that waits for a row lock of a prepared branch, whose end the primary wrote before
  // the change the applier is at (the primary could not change those rows otherwise), has passed
  // that end without applying it. A branch of this run that the copy holds prepared and the primary
  // has ended names it; without both, the copy may only be slow, or held up from outside.
  const std::optional<bool> waits = ApplierWaitsOnPreparedBranch(ctx, copy);
  if (!waits || !*waits) return {};
  auto branches = BranchesEndedOnlyOnPrimary(ctx, copy, primary, xaTag);
  if (!branches || branches->empty()) return {};
  std::string position;
  int64_t still = 0;
  {
    std::lock_guard lk(mu_);
    position = position_;
    still = Seconds(now - positionSince_);
  }
  std::string named;
  for (size_t i = 0; i < branches->size() && i < 4; i++) named += (i > 0 ? ", " : "") + (*branches)[i];
  if (branches->size() > 4) named += fmt::format(" and {} more", branches->size() - 4);
  const bool one = branches->size() == 1;
  std::string sentence = fmt::format(
      "the {} stopped applying the primary's changes: its applier has stood at {} for {}s, waiting for a row lock "
      "of a prepared XA branch, and it holds XA {} {} of this run prepared, which the primary had ended: it passed "
      "the end of {} without applying it",
      name_, position, still, one ? "branch" : "branches", named, one ? "that branch" : "one of them at least");
  std::string text = sentence;
  return NewAnomaly(std::move(text), Anomaly("copy_stuck", {}, std::move(sentence)));
}

std::string CopyWatch::Lag(Time now) const {
  if (!status_) return "unknown";
  if (stoppedSince_) return fmt::format("stopped for {}s", Seconds(now - *stoppedSince_));
  if (status_->secondsBehind) return fmt::format("{}s", *status_->secondsBehind);
  return "unknown";
}

std::string CopyWatch::Why(Time now) const {
  const CopyStatus& s = *status_;
  if (s.applier.Stopped()) return "its applier (SQL thread) is stopped without an error";
  if (s.receiver.Stopped()) return "its receiver (IO thread) is stopped without an error";
  if (s.HasUnapplied() && now - positionSince_ >= kStillAfter) {
    return fmt::format("its applier has stood at {} for {}s with the primary's changes waiting", position_,
                       Seconds(now - positionSince_));
  }
  return fmt::format("it has not been seen caught up with the primary for {}s", Seconds(now - *behindSince_));
}

void CopyWatch::Warn(const context::Context& ctx, bool stuck, Time now) {
  const CopyStatus& s = *status_;
  const bool behind =
      s.applier.Stopped() || s.receiver.Stopped() || stuck || (behindSince_ && now - *behindSince_ >= kWarnAfter);
  const logging::Logger log = logutils::FromContext(ctx).WithoutStack();
  if (!behind) {
    if (warned_) {
      log.Info("The copy applies the primary's changes again.",
               {logging::String("copy", name_), logging::String("lag", Lag(now)),
                logging::String("position", s.Position())});
    }
    warned_ = false;
    nextWarn_ = {};
    return;
  }
  if (warned_ && now < nextWarn_) return;
  warned_ = true;
  nextWarn_ = now + kWarnEvery;
  log.Warn("The copy is behind the primary.",
           {logging::String("copy", name_), logging::String("why", Why(now)), logging::String("lag", Lag(now)),
            logging::String("position", s.Position())});
}

std::optional<std::string> CopyWatch::LagLine() const {
  std::lock_guard lk(mu_);
  if (!status_) return std::nullopt;
  const Time now = clock_->Now();
  std::string line = fmt::format("Lag {}: {}, at {}", name_, Lag(now), status_->Position());
  if (now - askedAt_ > 2 * kAskEvery)
    fmt::format_to(std::back_inserter(line), " (asked {}s ago)", Seconds(now - askedAt_));
  return line;
}

std::vector<std::string> CopyWatches::LagLines() const {
  std::vector<std::string> out;
  for (const CopyWatch* w : {&replica, &downstream}) {
    if (auto line = w->LagLine()) out.push_back(std::move(*line));
  }
  return out;
}

}  // namespace transfer
