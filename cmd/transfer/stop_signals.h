// SIGINT, SIGTERM and SIGHUP taken by one waiting thread for the whole life of a command instead
// of ending the process, so that start-up, `prepare` and a run can each end in order with a last
// line and the status the README documents.
//
// BlockStopSignals is called first in main, before any thread exists. StopSignals is made and
// destroyed on the main thread; OnSignal, Wait and Count may be called from any thread.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "pkg/context/context.h"
#include "pkg/transfer/core/clock.h"

namespace cmd {

// Blocks the stop signals in this thread and in every thread it starts afterwards (they inherit
// the mask): from here on a signal waits for StopSignals instead of ending the process.
void BlockStopSignals();

class StopSignals {
 public:
  // What a signal does at once, on the waiting thread: its number and how many came so far (1 for
  // the first). For a main thread busy in a call it cannot leave, such as a connect.
  using Handler = std::function<void(int sig, int count)>;

  // Starts the waiting thread with `h` as the handler, so that a signal already pending meets it.
  // BlockStopSignals must have run on this thread.
  explicit StopSignals(Handler h = {});
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Replaces the handler; an empty one only counts. A handler may still be running its previous
  // copy when this returns: it must hold nothing that goes away with the caller's scope.
  void OnSignal(Handler h);

  // The number of the `nth` signal (1-based) once it has come, at once if it already has; 0 when
  // `ctx` is cancelled or `until` (on the clock `ctx` carries) passes first.
  int Wait(int nth, const context::Context& ctx, std::optional<transfer::Clock::TimePoint> until = std::nullopt);

  // How many signals have come.
  int Count() const;

 private:
  void Loop(const std::stop_token& stop);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int> signals_;  // in the order they came
  Handler handler_;
  std::jthread thread_;  // last: it uses the members above
};

}  // namespace cmd
