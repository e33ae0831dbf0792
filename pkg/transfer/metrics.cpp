#include "pkg/transfer/metrics.h"

namespace transfer {

void Metrics::Register(const std::string& key) {
  data_[key] = std::make_unique<Counter>(0);
  refusals_[key] = std::make_unique<Counter>(0);
}

Metrics::Counter* Metrics::FindRefusals(std::string_view key) {
  auto it = refusals_.find(key);
  return it == refusals_.end() ? nullptr : it->second.get();
}

std::map<std::string, uint64_t> Metrics::CopyAndResetRefusals() {
  std::map<std::string, uint64_t> out;
  for (auto& [name, counter] : refusals_) {
    if (const uint64_t n = counter->exchange(0, std::memory_order_relaxed); n > 0) out[name] = n;
  }
  return out;
}

namespace {
const char kRefusalKey = 0;
}  // namespace

context::Context WithRefusalCounter(const context::Context& ctx, Metrics::Counter* counter) {
  if (counter == nullptr) return ctx;
  // The counter lives in Metrics for the whole run; the context only points at it.
  return context::WithValue(ctx, &kRefusalKey, std::shared_ptr<const void>(std::shared_ptr<void>(), counter));
}

void CountRefusal(const context::Context& ctx) {
  const auto* counter = static_cast<const Metrics::Counter*>(ctx.Value(&kRefusalKey).get());
  if (counter != nullptr) const_cast<Metrics::Counter*>(counter)->fetch_add(1, std::memory_order_relaxed);
}

Metrics::Counter* Metrics::Find(std::string_view key) {
  auto it = data_.find(key);
  return it == data_.end() ? nullptr : it->second.get();
}

void Metrics::Record(std::string_view key) {
  if (Counter* c = Find(key)) c->fetch_add(1, std::memory_order_relaxed);
}

std::map<std::string, uint64_t> Metrics::CopyAndReset() {
  std::map<std::string, uint64_t> out;
  for (auto& [name, counter] : data_) out[name] = counter->exchange(0, std::memory_order_relaxed);
  return out;
}

}  // namespace transfer
