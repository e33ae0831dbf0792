#include "tools/dbsim/repl_log.h"

namespace dbsim {

int ReplicationLog::Register() {
  std::scoped_lock lock(mu_);
  int id = static_cast<int>(cursors_.size());
  cursors_[id] = last_;
  return id;
}

uint64_t ReplicationLog::Append(LogEntry e) {
  uint64_t index;
  {
    std::scoped_lock lock(mu_);
    index = e.index = ++last_;
    e.appended = std::chrono::steady_clock::now();
    if (cursors_.empty()) {
      // Nobody reads the log: keep only the position.
      base_ = last_ + 1;
    } else {
      entries_.push_back(std::move(e));
    }
  }
  cv_.notify_all();
  return index;
}

uint64_t ReplicationLog::LastIndex() const {
  std::scoped_lock lock(mu_);
  return last_;
}

std::optional<LogEntry> ReplicationLog::Next(int reader, uint64_t after,
                                             std::chrono::milliseconds timeout,
                                             std::stop_token stop) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, stop, timeout, [&] { return last_ > after; })) return std::nullopt;
  auto it = cursors_.find(reader);
  if (it != cursors_.end()) it->second = after;
  TrimLocked();
  if (after + 1 < base_) return std::nullopt;  // cannot happen for a registered reader
  return entries_[after + 1 - base_];
}

void ReplicationLog::TrimLocked() {
  uint64_t min_cursor = last_;
  for (const auto& [id, c] : cursors_) min_cursor = std::min(min_cursor, c);
  while (!entries_.empty() && base_ <= min_cursor) {
    entries_.pop_front();
    ++base_;
  }
}

void ReplicationLog::WakeAll() { cv_.notify_all(); }

}  // namespace dbsim
