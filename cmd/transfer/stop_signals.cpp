#include "cmd/transfer/stop_signals.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace cmd {

namespace {

sigset_t StopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void BlockStopSignals() {
  // A shell starts a background job with SIGINT ignored, and an ignored signal is dropped even
  // while blocked: the stop must work however the driver was started.
  ::signal(SIGINT, SIG_DFL);
  ::signal(SIGTERM, SIG_DFL);
  const sigset_t set = StopSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int WaitForStopSignal(const context::Context& ctx, std::optional<std::chrono::steady_clock::time_point> until) {
  using Clock = std::chrono::steady_clock;
  // Short slices: a cancelled context is seen within a tenth of a second; a signal at once.
  constexpr auto kSlice = std::chrono::milliseconds(100);
  const sigset_t set = StopSet();
  while (!ctx.Done()) {
    auto slice = std::chrono::duration_cast<std::chrono::nanoseconds>(kSlice);
    if (until) {
      const auto left = *until - Clock::now();
      if (left <= Clock::duration::zero()) return 0;
      slice = std::min(slice, std::chrono::duration_cast<std::chrono::nanoseconds>(left));
    }
    const timespec ts{static_cast<time_t>(slice.count() / 1'000'000'000),
                      static_cast<long>(slice.count() % 1'000'000'000)};
    const int sig = sigtimedwait(&set, nullptr, &ts);
    if (sig > 0) return sig;
  }
  return 0;
}

void ExitAfter(std::chrono::nanoseconds grace, int status) {
  std::thread([grace, status] {
    std::this_thread::sleep_for(grace);
    ::_exit(status);
  }).detach();
}

}  // namespace cmd
