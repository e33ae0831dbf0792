// What a check that reads with no transfer in flight needs of the runner's gate (run/transfer_gate.h):
// hold the transfers back before their next round, learn how many are still in flight, let them go.
// The gate lives with the runner; the check reaches it through this, from the layer below.
//
// Thread-safe: any thread may hold and release, holds stacking.
#pragma once

#include <cstdint>

namespace transfer {

class TransferHold {
 public:
  virtual ~TransferHold() = default;
  // No transfer round starts while any hold is in place; the rounds in flight go on to their end.
  virtual void Hold() = 0;
  virtual void Release() = 0;
  // The transfer rounds that started and have not ended.
  virtual int64_t InFlight() const = 0;
};

}  // namespace transfer
