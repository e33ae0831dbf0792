#include "pkg/context/activity.h"

namespace context {
namespace {
const char kActivityKey = 0;
}  // namespace

void Activity::Set(std::string_view what) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lk(mu_);
  now_.what.assign(what.substr(0, kMaxText));
  now_.since = now;
}

void Activity::Clear() {
  {
    std::lock_guard lk(mu_);
    now_.what.clear();
  }
  ended_.fetch_add(1, std::memory_order_relaxed);
}

Activity::Snapshot Activity::Get() const {
  std::lock_guard lk(mu_);
  return now_;
}

Context WithActivity(const Context& parent, std::shared_ptr<Activity> activity) {
  return WithValue(parent, &kActivityKey, std::move(activity));
}

Doing Note(const Context& ctx, std::string_view what) {
  // The worker's context holds the activity for as long as the worker runs, and so past this guard.
  auto* a = static_cast<Activity*>(const_cast<void*>(ctx.Value(&kActivityKey).get()));
  if (a == nullptr) return Doing();
  a->Set(what);
  return Doing(a);
}

}  // namespace context
