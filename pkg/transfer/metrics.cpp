/*
 * Counts events per key in atomics that many threads raise and a reader drains. Register puts the
 * same key into all three maps; the other methods only look entries up and change the atomics.
 * Draining exchanges a counter with 0, so an increment falls into exactly one period, while
 * failures are also added to a second array that no read clears. Refusals reach their counter
 * through a pointer carried in a context, so the code that meets one needs no key.
 */
#include "pkg/transfer/metrics.h"

namespace transfer {

void Metrics::Register(const std::string& key) {
  data_[key] = std::make_unique<Counter>(0);
  refusals_[key] = std::make_unique<Counter>(0);
  failures_[key] = std::make_unique<Failures>();
}

void Metrics::CountFailure(std::string_view key, FailureClass c) {
  auto it = failures_.find(key);
  if (it == failures_.end()) return;
  const auto i = static_cast<size_t>(c);
  it->second->period[i].fetch_add(1, std::memory_order_relaxed);
  it->second->total[i].fetch_add(1, std::memory_order_relaxed);
}

std::map<std::string, Metrics::FailureCounts> Metrics::GatherFailures(bool periodAndReset) const {
  std::map<std::string, FailureCounts> out;
  for (const auto& [name, f] : failures_) {
    FailureCounts n{};
    bool any = false;
    for (size_t i = 0; i < kFailureClasses; i++) {
      // The exchange reads and clears in one step; a load followed by a store of 0 would lose
      // failures counted in between.
      n[i] = periodAndReset ? f->period[i].exchange(0, std::memory_order_relaxed)
                            : f->total[i].load(std::memory_order_relaxed);
      any = any || n[i] > 0;
    }
    if (any) out[name] = n;
  }
  return out;
}

std::map<std::string, Metrics::FailureCounts> Metrics::CopyAndResetFailures() { return GatherFailures(true); }

std::map<std::string, Metrics::FailureCounts> Metrics::FailureTotals() const { return GatherFailures(false); }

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
// Its address is the context key, so both functions below must use this one object; the value 0
// plays no part.
const char kRefusalKey = 0;
}  // namespace

// Aliasing an empty shared_ptr stores the address without owning it, so dropping the context never
// deletes the counter.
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
  // A name without rounds stays in the result with 0, unlike in the refusal and failure results.
  for (auto& [name, counter] : data_) out[name] = counter->exchange(0, std::memory_order_relaxed);
  return out;
}

}  // namespace transfer
