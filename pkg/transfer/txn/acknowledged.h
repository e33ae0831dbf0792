// A transfer's part in the record of what the server acknowledged (acked.h): before its first
// statement it notes what was acknowledged on its two accounts; once the server acknowledges its own
// commit it judges what its locking reads found against that, and records what it left. A transfer
// whose commit's outcome stays unknown is counted apart.
//
// The judgement is made at the commit, not at the read: on a multi-primary cluster a locking read
// may be stale and is then refused at certification, which is no fault. A transfer in doubt cannot
// explain what a committed one found: it read under the same row lock, so it either came before the
// acknowledged commit (which then went past its version) or after it (and went past it itself).
//
// Stateless; any number of workers call these at once.
#pragma once

#include <cstdint>

#include "pkg/context/context.h"
#include "pkg/errors/errors.h"
#include "pkg/transfer/core/acked.h"
#include "pkg/transfer/core/services.h"

namespace transfer {

// What both accounts hold once the move is made, read under its row locks.
struct MovedRows {
  int64_t srcBalance = 0, srcVersion = 0;
  int64_t dstBalance = 0, dstVersion = 0;
};

// What was acknowledged on the two accounts when the transfer began.
struct AckedBefore {
  Acked::State src, dst;
};
AckedBefore AckedAtStart(const Services& p, int64_t src, int64_t dst);

// The server acknowledged the commit (or the settling found it committed): records what it left,
// counts it, notes it in the journal, and returns the inconsistency NewLostCommits when a locking
// read found an account below what was acknowledged before the transfer began.
errors::Error Acknowledged(const context::Context& ctx, const Services& p, int64_t src, int64_t dst, int64_t amount,
                           const MovedRows& rows, const AckedBefore& before);

// The commit's outcome stays unknown: counted apart and noted in the journal as in doubt.
void InDoubt(const context::Context& ctx, const Services& p, int64_t src, int64_t dst, int64_t amount,
             const MovedRows& rows);

}  // namespace transfer
