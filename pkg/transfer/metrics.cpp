#include "pkg/transfer/metrics.h"

namespace transfer {

void Metrics::Register(const std::string& key) { data_[key] = std::make_unique<Counter>(0); }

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
