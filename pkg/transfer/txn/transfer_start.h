// What every transfer does before its first statement, in the one order that matters: what was
// acknowledged on its two accounts is noted first, so that its reads are held to every commit
// acknowledged before it began, then it takes its session. Stateless; any worker calls it.
#pragma once

#include <cstdint>

#include "pkg/context/context.h"
#include "pkg/errors/errors.h"
#include "pkg/mysql/pool.h"
#include "pkg/transfer/core/services.h"
#include "pkg/transfer/txn/acknowledged.h"

namespace transfer {

struct TransferStart {
  AckedBefore before;
  mysql::PooledConn conn;
};

// The noted state and the session; a session refused is "new connection failed: <cause>".
errors::Result<TransferStart> StartTransfer(const context::Context& ctx, const Services& p, int64_t src, int64_t dst);

// A further session of the same transfer (the second branch of a two-branch one), failing as the
// first does.
errors::Result<mysql::PooledConn> TransferSession(const context::Context& ctx, const Services& p);

}  // namespace transfer
