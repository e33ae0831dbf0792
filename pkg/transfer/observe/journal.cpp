#include "pkg/transfer/observe/journal.h"

#include <algorithm>

namespace transfer {

Journal::Journal(size_t capacity) : ring_(std::max<size_t>(capacity, 1)) {}

void Journal::Add(const Entry& e) {
  std::lock_guard lk(mu_);
  ring_[next_] = e;
  if (++next_ == ring_.size()) {
    next_ = 0;
    wrapped_ = true;
  }
}

bool Journal::Whole() const {
  std::lock_guard lk(mu_);
  return !wrapped_;
}

std::vector<Journal::Entry> Journal::Entries() const {
  std::lock_guard lk(mu_);
  std::vector<Entry> out;
  if (wrapped_) out.insert(out.end(), ring_.begin() + static_cast<ptrdiff_t>(next_), ring_.end());
  out.insert(out.end(), ring_.begin(), ring_.begin() + static_cast<ptrdiff_t>(next_));
  return out;
}

}  // namespace transfer
