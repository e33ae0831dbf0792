// The gate every transfer round passes before it starts. While someone holds it no new transfer
// starts, and AwaitQuiet tells when the rounds in flight have all ended: the bank lock's watch holds
// it while the lock may be lost (no transfer may move money on a bank another run could take), and a
// check that reads with no transfer in flight holds it while it reads.
//
// Thread-safe. Enter and Leave are the transfer workers' (lock-free while nobody holds the gate);
// Hold, Release and AwaitQuiet any thread's, holds stacking.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "pkg/context/context.h"
#include "pkg/transfer/core/transfer_hold.h"

namespace transfer {

class TransferGate final : public TransferHold {
 public:
  // Waits while the gate is held, then counts the caller in flight until its Leave. False, and not
  // counted, when `ctx` ends first.
  bool Enter(const context::Context& ctx);
  void Leave();

  void Hold() override;
  void Release() override;

  // Waits until no transfer is in flight; meant for a holder. False when `ctx` ends first.
  bool AwaitQuiet(const context::Context& ctx);

  bool Held() const { return holds_.load() > 0; }
  int64_t InFlight() const override { return inFlight_.load(); }

 private:
  // Both sequentially consistent: an Enter that finds no hold is seen in flight by a holder that
  // looks after holding, and one that comes later finds the hold.
  std::atomic<int64_t> holds_{0};
  std::atomic<int64_t> inFlight_{0};
  std::mutex mu_;
  std::condition_variable cv_;
};

// Enter on construction, Leave on every way out.
class GatePass {
 public:
  GatePass(TransferGate* gate, const context::Context& ctx) : gate_(gate) {
    if (gate_ != nullptr && !gate_->Enter(ctx)) {
      gate_ = nullptr;
      refused_ = true;
    }
  }
  ~GatePass() {
    if (gate_ != nullptr) gate_->Leave();
  }
  GatePass(const GatePass&) = delete;
  GatePass& operator=(const GatePass&) = delete;
  // The context ended while the gate was held: the round must not start.
  bool Refused() const { return refused_; }

 private:
  TransferGate* gate_;
  bool refused_ = false;
};

}  // namespace transfer
