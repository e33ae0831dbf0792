// The transfer workloads, one round function each. A round moves 1 between two distinct random
// accounts in one kind of transaction: XA in two phases (transfer_basic, also the instances of the
// transfer_large section), XA in one phase, two XA branches, BEGIN/COMMIT with locking reads, or
// BEGIN/COMMIT reading without a lock (transfer_optimistic).
//
// They keep no state between rounds: any number of workers may call them at once with the same
// services, which are thread-safe. Accounts are drawn from the calling thread's generator (rand.h).
#pragma once

#include <cstdint>
#include <string>

#include "pkg/context/context.h"
#include "pkg/errors/errors.h"
#include "pkg/transfer/core/services.h"

namespace transfer {

// What one round moves: `amount` from account `src` to account `dst`.
struct Move {
  int64_t src = 0;
  int64_t dst = 0;
  int64_t amount = 0;
  bool operator==(const Move&) const = default;
};

// The next round's move, drawn from the calling thread's generator; an error with fewer than two
// accounts.
errors::Result<Move> DrawMove(const Config& conf);

errors::Error TransferBasicRound(const Services& s, const context::Context& ctx, const std::string& id);
errors::Error TransferOnePhaseRound(const Services& s, const context::Context& ctx, const std::string& id);
errors::Error TransferTwoXARound(const Services& s, const context::Context& ctx, const std::string& id);
errors::Error TransferSimpleRound(const Services& s, const context::Context& ctx, const std::string& id);
errors::Error TransferOptimisticRound(const Services& s, const context::Context& ctx, const std::string& id);

}  // namespace transfer
