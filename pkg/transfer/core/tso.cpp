#include "pkg/transfer/core/tso.h"

#include <atomic>
#include <chrono>
#include <utility>

namespace transfer {
namespace {

class LocalTSO final : public TSO {
 public:
  explicit LocalTSO(std::shared_ptr<const Clock> clock)
      : wall_(clock ? std::move(clock) : RealClock()), start_(NowMillis() << kPhysicalShift) {}

  int64_t Next() override {
    const int64_t physical = NowMillis() << kPhysicalShift;
    int64_t last = clock_.load();
    // Catch up with the wall clock. A lost race means another caller moved the clock forward
    // already; give up rather than spin, the next caller catches up instead.
    while (physical > last) {
      if (!clock_.compare_exchange_strong(last, physical)) break;
      last = clock_.load();
    }
    return clock_.fetch_add(kTsStep) + kTsStep;
  }

  int64_t Start() const override { return start_; }

 private:
  int64_t NowMillis() const {
    using namespace std::chrono;
    return duration_cast<nanoseconds>(wall_->WallNow().time_since_epoch()).count() / 1'000'000;
  }

  const std::shared_ptr<const Clock> wall_;
  // The last value issued; it never goes down, so a clock that steps back only slows the
  // physical part, never repeats a value.
  std::atomic<int64_t> clock_{0};
  const int64_t start_;
};

}  // namespace

std::shared_ptr<TSO> NewTSO(std::shared_ptr<const Clock> clock) { return std::make_shared<LocalTSO>(std::move(clock)); }

}  // namespace transfer
