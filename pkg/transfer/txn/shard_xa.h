// XA branches on the servers behind a sharded front (shard_servers.h). A Spider front passes the
// driver's XA ids on to its backends verbatim, and names the branches of a plain transaction after
// the session (its connection id in hex, its server id); what it decided for each is in its own
// record, mysql.spider_xa. Its own answers prove nothing about the backends: a recovered branch it
// commits is committed in its books only, and after a backend went away during a commit it no
// longer lists a branch that backend still holds prepared. So the driver reads the backends' XA
// RECOVER itself and ends its own branches there, as the front decided or as its settling decides.
//
// Thread-safe; every call takes sessions of the pools it is given.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/context/context.h"
#include "pkg/errors/errors.h"
#include "pkg/mysql/executor.h"
#include "pkg/mysql/pool.h"
#include "pkg/transfer/core/shard_servers.h"
#include "pkg/transfer/txn/xa_id.h"
#include "pkg/transfer/txn/xa_listing.h"

namespace transfer {

enum class FrontDecision {
  kCommit,    // every backend prepared it and the front decided to commit: commit it where it is left
  kNotYet,    // not every backend had prepared it, so none committed: it may be rolled back
  kPrepared,  // a client's XA, prepared on every backend: the client decides
  kNone,      // the front keeps no record of it
  kUnknown,   // the record could not be read (no right to it, say)
};

struct FrontRecord {
  FrontDecision decision = FrontDecision::kUnknown;
  // The status as recorded ("COMMIT", "NOT YET"), or why it could not be read.
  std::string status;
  // The backends the front enlisted in it, "host:port", where it lets them be read; else empty.
  std::vector<std::string> members;
};

// "which the front decided to commit", "which the front decided not to commit (not every backend
// had prepared it)", "which the front holds prepared for its client to decide", "of which the front
// keeps no record", "whose record on the front could not be read (<why>)".
std::string DecisionWords(const FrontRecord& r);

// The front's record of `b`, a branch a backend lists. Spider keeps the id in a BINARY(128) padded
// with zero bytes, so the id is compared over its lengths. A front without the record's table (no
// Spider) keeps none; one that refuses to show it gives kUnknown with why.
FrontRecord ReadFrontRecord(const context::Context& ctx, mysql::Executor& front, const ListedBranch& b);

// What one shard lists, with the front's record of each branch (`front` may be null: not read).
struct ShardBranches {
  const ShardServer* shard = nullptr;
  XaListing listing;
  std::vector<FrontRecord> records;  // one per listing.listed, when the front was asked
};
errors::Result<ShardBranches> ListShardBranches(const context::Context& ctx, const ShardServer& shard,
                                                mysql::Pool* front);

// Ends the driver's branch `id` on every shard that lists it prepared: XA COMMIT when `commit`,
// else XA ROLLBACK. A branch a backend still holds attached (the front's link to it has not gone
// yet) is tried again for `attachedWait`. Returns the shards it was ended on; an error when a
// shard could not be asked or refused, for the caller to try again: nothing is proven of it.
errors::Result<std::vector<int>> EndOnShards(const context::Context& ctx, const ShardServers& shards,
                                             const DriverXaId& id, bool commit,
                                             std::chrono::milliseconds attachedWait = std::chrono::seconds(5));

// Whether `db` is a sharded front: the bank's table is a Spider table, or the server has Spider's
// spider_internal_xa. False when it cannot tell.
bool IsShardedFront(const context::Context& ctx, mysql::Executor& db);

}  // namespace transfer
