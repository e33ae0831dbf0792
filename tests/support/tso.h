// A timestamp source whose every value a test can predict: start, start + step, ... so that
// identifiers and timestamp statements are known before the code under test draws them.
// Next() may be called from any thread; set onNext before the source is shared.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "pkg/transfer/core/tso.h"

namespace testsupport {

class CountingTSO final : public transfer::TSO {
 public:
  explicit CountingTSO(int64_t start = 1000, int64_t step = transfer::kTsStep) : next_(start), step_(step) {}
  int64_t Next() override {
    if (onNext) onNext();
    return next_.fetch_add(step_);
  }
  int64_t Start() const override { return 0; }

  // Runs at every draw, so a test can see what had been sent by then.
  std::function<void()> onNext;

 private:
  std::atomic<int64_t> next_;
  const int64_t step_;
};

}  // namespace testsupport
