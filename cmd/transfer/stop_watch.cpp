#include "cmd/transfer/stop_watch.h"

#include "pkg/duration/duration.h"

namespace cmd {

std::optional<transfer::Clock::TimePoint> StopAt(transfer::Clock::TimePoint start, std::chrono::nanoseconds duration) {
  if (duration <= std::chrono::nanoseconds::zero()) return std::nullopt;
  return duration::EndAfter(start, duration);
}

void StopWhenAsked(const context::Context& ended, std::optional<transfer::Clock::TimePoint> until,
                   const StopActions& act, const logging::Logger& logger, StopSignals& signals, StopState& state) {
  const int sig = signals.Wait(1, ended, until);
  if (ended.Done()) return;
  state.signal = sig;
  state.requested = true;
  logger.Info(sig != 0 ? "Stop signal received: finishing the rounds in flight (a second signal stops at once)."
                       : "Duration reached: finishing the rounds in flight.");
  act.stop();
  const int second = signals.Wait(2, ended, transfer::ClockOf(ended)->Now() + kStopGrace);
  if (ended.Done()) return;
  if (second != 0) {
    state.atOnce = second;
    logger.WithoutStack().Warn("Second stop signal: stopping at once.");
    act.atOnce(second);
  } else {
    logger.WithoutStack().Warn(
        "Rounds in flight did not finish in time: cutting them short; an XA branch they left prepared is ended by "
        "the next start.",
        {logging::String("waited", duration::Format(kStopGrace))});
  }
  act.cutShort();
}

}  // namespace cmd
