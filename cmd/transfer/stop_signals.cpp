#include "cmd/transfer/stop_signals.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

namespace cmd {

namespace {

// The value of the signal the destructor queues to its own waiting thread.
constexpr int kWake = 0x57414b45;

sigset_t StopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

void BlockStopSignals() {
  const sigset_t set = StopSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // A shell starts a background job with SIGINT ignored, and an ignored signal is dropped even
  // while blocked: the stop must work however the driver was started. An ignored SIGHUP is left
  // so: that is nohup, for a run meant to outlive its terminal.
  ::signal(SIGINT, SIG_DFL);
  ::signal(SIGTERM, SIG_DFL);
}

StopSignals::StopSignals(Handler h)
    : handler_(std::move(h)), thread_([this](const std::stop_token& stop) { Loop(stop); }) {}

StopSignals::~StopSignals() {
  {
    std::lock_guard lock(mu_);
    handler_ = nullptr;
  }
  thread_.request_stop();
  // Wakes the waiting thread now rather than at the end of its slice, which every command paid at
  // its end (50 ms on average). Only this process can queue a signal under its own pid, so the
  // wake-up is never taken for a stop.
  (void)pthread_sigqueue(thread_.native_handle(), SIGTERM, sigval{.sival_int = kWake});
  thread_.join();
}

void StopSignals::Loop(const std::stop_token& stop) {
  // Short slices as well, in case the wake-up could not be queued.
  const timespec slice{0, 100'000'000};
  const sigset_t set = StopSet();
  while (!stop.stop_requested()) {
    siginfo_t info{};
    const int sig = sigtimedwait(&set, &info, &slice);
    if (sig <= 0) continue;
    if (info.si_code == SI_QUEUE && info.si_pid == getpid() && info.si_value.sival_int == kWake) continue;
    Handler h;
    int count = 0;
    {
      std::lock_guard lock(mu_);
      signals_.push_back(sig);
      count = static_cast<int>(signals_.size());
      h = handler_;
    }
    cv_.notify_all();
    // Outside the lock: a handler that cancels a context runs that context's callbacks, and one
    // of them may be a Wait's.
    if (h) h(sig, count);
  }
}

void StopSignals::OnSignal(Handler h) {
  std::lock_guard lock(mu_);
  handler_ = std::move(h);
}

int StopSignals::Wait(int nth, const context::Context& ctx, std::optional<transfer::Clock::TimePoint> until) {
  auto [waiting, endWait] = context::WithCancel(ctx);
  // The time limit ends the wait as a cancellation would, so that it passes on the context's clock.
  std::jthread timer;
  if (until) {
    timer = std::jthread([waiting = waiting, endWait = endWait, clock = transfer::ClockOf(ctx), t = *until] {
      if (clock->SleepUntil(waiting, t)) endWait();
    });
  }
  int sig = 0;
  {
    // Registered before taking the lock: on a context already cancelled it runs at once, here.
    context::CancelCallback woken = waiting.OnCancel([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return static_cast<int>(signals_.size()) >= nth || waiting.Done(); });
    if (static_cast<int>(signals_.size()) >= nth) sig = signals_[static_cast<size_t>(nth - 1)];
  }
  endWait();  // the timer's sleep, which the jthread then joins
  return sig;
}

int StopSignals::Count() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(signals_.size());
}

}  // namespace cmd
