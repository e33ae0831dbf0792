// The stop of a run: its duration or a first signal stops it in order, a second signal or rounds
// that outlast the grace cut it short. Every wait is on the clock the context carries, so that a
// test drives a run's duration on a manual clock.
//
// StopWhenAsked runs on one thread of the run; StopState is read by the others once it returns.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>

#include "cmd/transfer/stop_signals.h"
#include "pkg/context/context.h"
#include "pkg/log/log.h"
#include "pkg/transfer/core/clock.h"

namespace cmd {

// How long the transfers in flight may take to finish after a stop before they are cut short.
inline constexpr std::chrono::seconds kStopGrace{10};
// How long a second signal waits for the workers before the process ends regardless.
inline constexpr std::chrono::seconds kAtOnceGrace{2};

// What the stop watch saw, for the verdict.
struct StopState {
  std::atomic<bool> requested{false};
  std::atomic<int> signal{0};  // the first signal; 0 when the duration passed
  std::atomic<int> atOnce{0};  // a second signal
};

// When a run of `duration` that began at `start` is to stop: none without a duration (0 or less),
// or for one too long for the clock to reach.
std::optional<transfer::Clock::TimePoint> StopAt(transfer::Clock::TimePoint start, std::chrono::nanoseconds duration);

// What the stop watch does to the run.
struct StopActions {
  std::function<void()> stop;          // finish the rounds in flight, start no new one
  std::function<void()> cutShort;      // cancel the rounds still in flight
  std::function<void(int)> atOnce;     // a second signal came: end the process if the run does not end
};

// Waits for `until` or a first signal, then stops the run; cuts it short at a second signal or when
// the rounds in flight outlast kStopGrace. Returns once it has, or at once when `ended` is cancelled
// (the run ended by itself).
void StopWhenAsked(const context::Context& ended, std::optional<transfer::Clock::TimePoint> until,
                   const StopActions& act, const logging::Logger& logger, StopSignals& signals, StopState& state);

}  // namespace cmd
