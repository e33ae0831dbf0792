// What a read of the latest state proves when it found accounts below acknowledged commits: a lost
// commit, a stale read or a lost update. Each account is read again on the node that acknowledged
// its commit (and, on a Galera node, on the node read with wsrep_sync_wait = 1): held there, the node
// read served it stale ("[stale read]"); missing there too, the commit is lost ("[lost commit]").
// Before that, two acknowledged commits that the journal shows leaving the version read (a transfer
// that reads without locking wrote over another) are a lost update.
//
// Stateless; each call takes sessions of its own, after the check's view has ended.
#pragma once

#include "pkg/context/context.h"
#include "pkg/errors/errors.h"
#include "pkg/transfer/core/services.h"
#include "pkg/transfer/failure/err.h"

namespace transfer {

// How many accounts are read again; the rest keep what the first ones tell.
inline constexpr size_t kAccountsReadAgain = 16;

// `lost`: what a check's read of the latest state on the node of `p` found. Returns NewLostUpdates,
// NewStaleReads or NewLostCommits (naming the nodes and what the acknowledging node held); when the
// reads again cannot be made, NewLostCommits as found, which says it may be either.
errors::Error TellStaleFromLost(const context::Context& ctx, const Services& p, LostCommits lost);

}  // namespace transfer
