// A transfer's part in the record of what the server acknowledged (acked.h): before its first
// statement it notes what was acknowledged on its two accounts; once the server acknowledges its own
// commit it judges what it read against that, and records what it left. A transfer whose commit's
// outcome stays unknown is counted apart.
//
// A transfer that locks its rows is held to what was acknowledged before it began: the judgement is
// made at the commit, not at the read, since on a multi-primary cluster a stale locking read is
// refused at certification, which is no fault. A transfer in doubt cannot explain what a committed
// one found: it read under the same row lock, so it either came before the acknowledged commit
// (which then went past its version) or after it (and went past it itself).
//
// A transfer that reads in its snapshot without locking, and writes the values it computed, is held
// to the lost-update rule instead: the version it left must lie above every version acknowledged on
// the account before it (the record's own, or what it held when the transfer began). Two
// acknowledged commits of one version are two transactions that read the same version and both
// committed, which a server that enforces first-committer-wins refuses.
//
// Stateless; any number of workers call these at once.
#pragma once

#include <cstdint>

#include "pkg/context/context.h"
#include "pkg/errors/errors.h"
#include "pkg/transfer/core/acked.h"
#include "pkg/transfer/core/services.h"

namespace transfer {

// What both accounts hold once the move is made, read under its row locks (or, for a transfer that
// reads without locking, what it wrote).
struct MovedRows {
  int64_t srcBalance = 0, srcVersion = 0;
  int64_t dstBalance = 0, dstVersion = 0;
};

// How a transfer read its two rows.
enum class ReadKind {
  kLocking,   // under its row locks
  kSnapshot,  // in its snapshot, without a lock, writing the values it computed
};

// What was acknowledged on the two accounts when the transfer began.
struct AckedBefore {
  Acked::State src, dst;
};
AckedBefore AckedAtStart(const Services& p, int64_t src, int64_t dst);

// The server acknowledged the commit (or the settling found it committed): records what it left,
// counts it, notes it in the journal, and returns the inconsistency it proves: NewLostCommits when a
// locking read found an account below what was acknowledged before the transfer began,
// NewLostUpdates when a snapshot read's transfer left a version already acknowledged.
errors::Error Acknowledged(const context::Context& ctx, const Services& p, int64_t src, int64_t dst, int64_t amount,
                           const MovedRows& rows, const AckedBefore& before, ReadKind read = ReadKind::kLocking);

// The commit's outcome stays unknown: counted apart and noted in the journal as in doubt.
void InDoubt(const context::Context& ctx, const Services& p, int64_t src, int64_t dst, int64_t amount,
             const MovedRows& rows, ReadKind read = ReadKind::kLocking);

}  // namespace transfer
