#include "pkg/transfer/run/transfer_gate.h"

namespace transfer {

bool TransferGate::Enter(const context::Context& ctx) {
  for (;;) {
    inFlight_.fetch_add(1);
    if (holds_.load() == 0) return true;
    Leave();
    // Woken by a release, or by the context's end.
    context::CancelCallback wake = ctx.OnCancel([this] {
      std::lock_guard lk(mu_);
      cv_.notify_all();
    });
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return holds_.load() == 0 || ctx.Done(); });
    if (ctx.Done()) return false;
  }
}

void TransferGate::Leave() {
  if (inFlight_.fetch_sub(1) == 1 && holds_.load() > 0) {
    std::lock_guard lk(mu_);
    cv_.notify_all();
  }
}

void TransferGate::Hold() { holds_.fetch_add(1); }

void TransferGate::Release() {
  if (holds_.fetch_sub(1) == 1) {
    std::lock_guard lk(mu_);
    cv_.notify_all();
  }
}

bool TransferGate::AwaitQuiet(const context::Context& ctx) {
  context::CancelCallback wake = ctx.OnCancel([this] {
    std::lock_guard lk(mu_);
    cv_.notify_all();
  });
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return inFlight_.load() == 0 || ctx.Done(); });
  return !ctx.Done();
}

}  // namespace transfer
