// The four transfer workloads, one round function each. A round moves 1 between two distinct random
// accounts in one kind of transaction: XA in two phases (transfer_basic, also the instances of the
// transfer_large section), XA in one phase, two XA branches, or BEGIN/COMMIT.
//
// They keep no state between rounds: any number of workers may call them at once with the same
// services, which are thread-safe.
#pragma once

#include <string>

#include "pkg/context/context.h"
#include "pkg/errors/errors.h"
#include "pkg/transfer/core/services.h"

namespace transfer {

errors::Error TransferBasicRound(const Services& s, const context::Context& ctx, const std::string& id);
errors::Error TransferOnePhaseRound(const Services& s, const context::Context& ctx, const std::string& id);
errors::Error TransferTwoXARound(const Services& s, const context::Context& ctx, const std::string& id);
errors::Error TransferSimpleRound(const Services& s, const context::Context& ctx, const std::string& id);

}  // namespace transfer
