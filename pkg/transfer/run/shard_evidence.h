// What the servers behind a sharded front hold (shard_dsns): each one's accounts, the sum of their
// balances and of their versions, and the XA branches it holds prepared with what the front decided
// for each. Read at start-up and at the end of a run and shown in the log, the summary and the
// report; at the end it is the evidence of the atomicity verdict: a bank that is not whole because
// a shard holds half of a transfer the front decided to commit, or because the front committed one
// shard's part of a transfer whose other part was lost.
//
// Runs on the main thread, before the workers start and after they have stopped; pure but for the
// reads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/context/context.h"
#include "pkg/errors/errors.h"
#include "pkg/mysql/pool.h"
#include "pkg/transfer/core/config.h"
#include "pkg/transfer/core/shard_servers.h"
#include "pkg/transfer/txn/shard_xa.h"

namespace transfer {

// The pools of the servers shard_dsns names, in its order; none for an empty list. Their sessions
// read committed, whatever the run's isolation: a sum at serializable would wait on the locks of a
// branch a shard holds prepared, for as long as the lock wait lasts, where the evidence is what
// has committed.
errors::Result<std::shared_ptr<const ShardServers>> OpenShardServers(const Config& conf);

struct ShardBranchState {
  std::string id;  // as XA COMMIT takes it
  bool own = false;  // one of this driver's XA ids
  FrontRecord front;
};

struct ShardState {
  int number = 0;
  std::string name;
  // Empty when the shard could not be read: `error` says why.
  std::optional<int64_t> rows, balance, versions;
  std::string error;
  std::vector<ShardBranchState> branches;

  std::string Label() const;  // "shard 2 (127.0.0.3:3306)"
};

// Each shard's figures and branches; a shard that does not answer is noted, not waited for.
// `front` (may be null) is asked what it decided for each branch.
std::vector<ShardState> ReadShardStates(const context::Context& ctx, const ShardServers& shards, mysql::Pool* front);

// How long the shards' figures must hold still before a verdict stands on them, and how long they
// are read for at most (SettleShardStates).
inline constexpr std::chrono::seconds kShardsStill{2};
inline constexpr std::chrono::seconds kShardsSettle{8};

// Reads the shards (`read`) until what they hold has not changed for `still`, for at most `limit`.
// The run's stop cuts the transfers in flight short, and a front whose client went away in the
// middle of a commit still ends it on the backends a moment later: a read between its two backends
// sees half a transfer that is whole soon after. Returns at once when the shards are whole, or when
// not every one answered.
std::vector<ShardState> SettleShardStates(const context::Context& ctx,
                                          const std::function<std::vector<ShardState>()>& read, const Config& conf,
                                          std::chrono::nanoseconds still = kShardsStill,
                                          std::chrono::nanoseconds limit = kShardsSettle);

// "Shard 1 (127.0.0.2:3306): rows 3334, balance 3334000, versions 2210, prepared 0" per shard, a line
// per prepared branch below it ("  holds '2e','1',1 prepared, which the front decided to commit"),
// then "Shards in all: rows ..., balance ..., versions ..." when every shard answered.
std::vector<std::string> ShardLines(const std::vector<ShardState>& states);

// The verdict of the shards' figures, once every shard answered: empty while their accounts add up
// to the bank's total; else an inconsistency "[atomicity] ...". A shard holding a branch prepared
// that the front decided to commit holds half of a transfer whose other part committed: "a transfer
// is half committed: shard 2 (...) holds branch '2e','1',1 prepared, which the front decided to
// commit; shard 1 (...) committed its half". Without such a branch the front committed one shard's
// part of a transfer and another lost its part.
errors::Error JudgeShards(const std::vector<ShardState>& states, const Config& conf);

// The words a start refused for a bank that is not whole adds, naming the branches the shards hold
// prepared; empty when they hold none.
std::string PreparedOnShards(const std::vector<ShardState>& states);

// Which shard holds account `id`, for a diagnosis: "shard 2 (127.0.0.3:3306)", asked of each shard;
// "" when none says. Without shards, the front's partition of it ("partition p2, srv \"b2\"") where
// the front is partitioned, else "".
std::string WhereIs(const context::Context& ctx, const ShardServers& shards, mysql::Pool& front, int64_t id);

}  // namespace transfer
