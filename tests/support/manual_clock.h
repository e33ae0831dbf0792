// A clock that moves only when the test moves it: sleepers wake once Advance passes their
// deadline, or when their context is cancelled. AwaitSleepers lets a test wait (in real time,
// bounded) until the code under test has gone to sleep, so that each Advance lands on a known state
// and nothing depends on how busy the machine is.
// Thread-safe.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <type_traits>

#include "pkg/transfer/core/clock.h"

namespace testsupport {

class ManualClock final : public transfer::Clock {
 public:
  // Far from the epoch: a steady time of 0 means "not yet" to some readers (WorkerProgress).
  static constexpr TimePoint kStart{std::chrono::hours(1000)};

  TimePoint Now() const override {
    std::lock_guard lk(mu_);
    return now_;
  }
  WallTime WallNow() const override {
    std::lock_guard lk(mu_);
    return wallAtStart_ + (now_ - kStart);
  }
  bool SleepUntil(const context::Context& ctx, TimePoint t) const override {
    if (ctx.Done()) return false;
    // Registered before the lock is taken: the callback takes it, and may run at once.
    context::CancelCallback wake = ctx.OnCancel([this] {
      std::lock_guard lk(mu_);
      cv_.notify_all();
    });
    std::unique_lock lk(mu_);
    const auto mine = deadlines_.insert(t);
    cv_.notify_all();
    cv_.wait(lk, [&] { return now_ >= t || ctx.Done(); });
    deadlines_.erase(mine);
    return !ctx.Done();
  }

  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard lk(mu_);
    now_ += std::chrono::duration_cast<TimePoint::duration>(d);
    cv_.notify_all();
  }

  // Sets the wall time to `t` from now on; Advance moves it along. Unlike the steady time it may go
  // back, as a wall clock stepped by its owner does.
  void SetWall(WallTime t) {
    std::lock_guard lk(mu_);
    wallAtStart_ = t - (now_ - kStart);
  }

  // Waits until at least `n` threads sleep on this clock with a deadline still ahead; false after
  // `limit` of real time, so that a test which expected a sleeper fails instead of hanging.
  [[nodiscard]] bool AwaitSleepers(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(60)) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] {
      return static_cast<size_t>(std::distance(deadlines_.upper_bound(now_), deadlines_.end())) >= n;
    });
  }

  // Moves time to the earliest deadline ahead; nothing when nobody sleeps.
  void AdvanceToNextWake() {
    std::lock_guard lk(mu_);
    if (auto next = deadlines_.upper_bound(now_); next != deadlines_.end()) now_ = *next;
    cv_.notify_all();
  }

  // Until `done()`: once `n` threads sleep, moves time to the earliest of their wake-ups, as a
  // simulation does; so each sleeper wakes in deadline order, having finished what it did before.
  // False when `n` sleepers were not there for a minute of real time, or after `steps` moves.
  template <class Pred>
  bool StepUntil(Pred done, size_t n = 1, int steps = 100'000) {
    for (int i = 0; i < steps; i++) {
      const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      for (;;) {
        const bool asleep = AwaitSleepers(n, std::chrono::milliseconds(2));
        if (done()) return true;
        if (asleep) break;
        if (std::chrono::steady_clock::now() > giveUp) return false;
      }
      AdvanceToNextWake();
    }
    return done();
  }

  // Runs `f` on a thread of its own, moving time to the next wake-up whenever `n` threads sleep,
  // and returns what `f` returned.
  template <class F>
  std::invoke_result_t<F> Drive(F f, size_t n = 1) {
    std::optional<std::invoke_result_t<F>> out;
    std::atomic<bool> ended{false};
    std::thread run([&] {
      out.emplace(f());
      ended = true;
    });
    EXPECT_TRUE(StepUntil([&] { return ended.load(); }, n)) << "it neither slept nor ended";
    run.join();
    return std::move(*out);
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  TimePoint now_ = kStart;
  WallTime wallAtStart_{std::chrono::hours(500'000)};
  mutable std::multiset<TimePoint> deadlines_;
};

}  // namespace testsupport
