#include "pkg/transfer/observe/round_tag.h"

#include <fmt/format.h>

namespace transfer {

uint16_t TraceBook::Add(std::string traceId) {
  std::lock_guard lk(mu_);
  if (traceIds_.size() >= 0xffff) return 0;
  traceIds_.push_back(std::move(traceId));
  return static_cast<uint16_t>(traceIds_.size());
}

std::string TraceBook::Name(uint64_t tag) const {
  if (tag == 0) return "";
  const uint64_t worker = tag >> 48;
  const uint64_t round = tag & ((uint64_t{1} << 48) - 1);
  std::lock_guard lk(mu_);
  if (worker == 0 || worker > traceIds_.size()) return fmt::format("transfer {}", tag);
  return fmt::format("{}/{}", traceIds_[worker - 1], round);
}

namespace {
const char kRoundTagKey = 0;
}  // namespace

context::Context WithRoundTag(const context::Context& ctx, const std::atomic<uint64_t>* current) {
  if (current == nullptr) return ctx;
  // The cell lives in the runner's worker for the whole run; the context only points at it.
  return context::WithValue(ctx, &kRoundTagKey, std::shared_ptr<const void>(std::shared_ptr<void>(), current));
}

uint64_t RoundTag(const context::Context& ctx) {
  const auto* current = static_cast<const std::atomic<uint64_t>*>(ctx.Value(&kRoundTagKey).get());
  return current == nullptr ? 0 : current->load(std::memory_order_relaxed);
}

}  // namespace transfer
