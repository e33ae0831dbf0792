/*
 * Maps each lower-cased name to its session and a count, with every public method holding the
 * mutex throughout; an entry stays only while its count is above zero.
 */
#include "tools/dbsim/user_locks.h"

#include <algorithm>
#include <cctype>

namespace dbsim {

namespace {
std::string Lower(std::string_view name) {
  std::string out(name);
  // Takes unsigned char because tolower is undefined for negative values.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}
}  // namespace

int UserLocks::Get(std::string_view name, uint64_t session) {
  std::lock_guard lk(mu_);
  // Creates a zero-count entry for a free name, which the lines below fill at once.
  Held& h = held_[Lower(name)];
  if (h.count > 0 && h.session != session) return 0;
  h.session = session;
  h.count++;
  return 1;
}

std::optional<uint64_t> UserLocks::Holder(std::string_view name) const {
  std::lock_guard lk(mu_);
  auto it = held_.find(Lower(name));
  if (it == held_.end()) return std::nullopt;
  return it->second.session;
}

std::optional<int> UserLocks::Release(std::string_view name, uint64_t session) {
  std::lock_guard lk(mu_);
  auto it = held_.find(Lower(name));
  if (it == held_.end()) return std::nullopt;
  if (it->second.session != session) return 0;
  // Two Gets need two Releases before the name is free.
  if (--it->second.count == 0) held_.erase(it);
  return 1;
}

void UserLocks::ReleaseAll(uint64_t session) {
  std::lock_guard lk(mu_);
  std::erase_if(held_, [session](const auto& entry) { return entry.second.session == session; });
}

}  // namespace dbsim
