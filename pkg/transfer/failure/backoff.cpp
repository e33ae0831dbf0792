#include "pkg/transfer/failure/backoff.h"

#include <algorithm>

#include "pkg/transfer/core/rand.h"

namespace transfer {

std::chrono::milliseconds Backoff::Next() {
  const std::chrono::milliseconds now = next_;
  next_ = std::min(next_ * 2, kMax);
  return now;
}

std::chrono::milliseconds Backoff::Jitter(std::chrono::milliseconds nominal) {
  const int64_t half = nominal.count() / 2;
  return std::chrono::milliseconds(nominal.count() - half + JitterIntn(half + 1));
}

}  // namespace transfer
