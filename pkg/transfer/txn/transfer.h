// The money-moving body every transfer kind shares, and the three transfer procedures built on
// it (XA with prepare and commit or one phase, two XA branches, plain BEGIN/COMMIT).
//
// Stateless: many workers call these at once, each with its own connections and wrappers; what
// they share (pool, TSO, source of truth) is thread-safe.
#pragma once

#include <algorithm>
#include <cstdint>

#include "pkg/context/context.h"
#include "pkg/errors/errors.h"
#include "pkg/transfer/core/services.h"
#include "pkg/transfer/core/router.h"
#include "pkg/transfer/txn/acknowledged.h"
#include "pkg/transfer/txn/trx.h"

namespace transfer {

// Adds `amount` (possibly negative) to account `id` inside `trx`, raising its version.
errors::Error UpdateBalance(Trx& trx, int64_t amount, int64_t id, const PointFunc& router);

// Moves `amount` from src (through trx1) to dst (through trx2) without committing. The lower id is
// locked first when callers pass acquireLock2First = (dst < src), so two transfers on one pair
// wait for each other instead of deadlocking. true: both rows changed, the caller commits.
// false: nothing to commit (insufficient balance), already rolled back. An error (a deadlock among
// them, which the runner retries) has been rolled back too, unless it is the context's cancellation.
// With `rows` (the journal's entry), both accounts' versions are read too: with the balance, in one
// "SELECT id, balance, version ... WHERE id IN (lower, higher) FOR UPDATE" that locks both rows
// when one transaction holds both accounts in one table; else the source's with its balance and
// the destination's read back after its update, one statement more.
errors::Result<bool> TransferInternal(const context::Context& ctx, Trx& trx1, Trx& trx2, int64_t src, int64_t dst,
                                      int64_t amount, bool acquireLock2First, const PointFunc& router,
                                      MovedRows* rows = nullptr);

// One XA branch; committed in two phases with the source of truth updated in between, or in one
// phase after it. A branch that fails before its move is recorded is rolled back; one whose commit
// answer is lost after it is recorded is settled through XA RECOVER (xa_settle.h), so that the
// source of truth never keeps a move the server dropped. Two-branch transfers do the same for each.
errors::Error TransferXA(const context::Context& ctx, const Services& p, int64_t src, int64_t dst, int64_t amount,
                         bool isOnePhase);
// Two XA branches of one global transaction on two connections: source in branch 1, destination
// in branch 2.
errors::Error TransferTwoXA(const context::Context& ctx, const Services& p, int64_t src, int64_t dst,
                            int64_t amount);
// BEGIN ... COMMIT; never reported to the source of truth.
errors::Error TransferSimple(const context::Context& ctx, const Services& p, int64_t src, int64_t dst,
                             int64_t amount);

template <class... T>
constexpr int64_t MaxInt64(int64_t val1, T... vals) {
  return std::max({val1, static_cast<int64_t>(vals)...});
}

}  // namespace transfer
