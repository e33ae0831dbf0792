// What a task is waiting on right now (a statement, a connection, a free session), so that a
// watchdog can say why a run makes no progress. A worker attaches one Activity to its context;
// blocking calls deep below note what they wait on through that context, without knowing who reads.
//
// Activity is thread-safe: the owning task writes, any thread reads. A context without an Activity
// makes Note a no-op.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/context/context.h"

namespace context {

class Activity {
 public:
  struct Snapshot {
    std::string what;  // empty: nothing noted
    std::chrono::steady_clock::time_point since;
  };

  // Keeps the first kMaxText bytes of `what`: enough to tell statements apart.
  void Set(std::string_view what);
  void Clear();
  Snapshot Get() const;
  // How many noted waits have ended (each Clear): a round that ended none never reached a server.
  uint64_t Ended() const { return ended_.load(std::memory_order_relaxed); }

  static constexpr size_t kMaxText = 60;

 private:
  mutable std::mutex mu_;
  Snapshot now_;
  std::atomic<uint64_t> ended_{0};
};

// A child of `parent` whose Notes go to `activity`.
Context WithActivity(const Context& parent, std::shared_ptr<Activity> activity);

// Notes `what` on the context's activity until the guard ends, which clears it.
class [[nodiscard]] Doing {
 public:
  Doing() = default;
  explicit Doing(Activity* a) : a_(a) {}
  Doing(Doing&& o) noexcept : a_(std::exchange(o.a_, nullptr)) {}
  Doing& operator=(Doing&&) = delete;
  Doing(const Doing&) = delete;
  ~Doing() {
    if (a_) a_->Clear();
  }

 private:
  Activity* a_ = nullptr;
};
Doing Note(const Context& ctx, std::string_view what);

}  // namespace context
