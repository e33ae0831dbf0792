// Data preparation, run once on the main thread before any workload: drops and re-creates the
// account tables and loads every account with the initial balance. The recovery of XA branches
// left by an earlier run, which start-up runs before this, is in recover.h.
#pragma once

#include <ostream>

#include "pkg/context/context.h"
#include "pkg/errors/errors.h"
#include "pkg/mysql/pool.h"
#include "pkg/transfer/core/shard_servers.h"

namespace transfer {

struct Config;

// Writes every DDL statement on `ddlOut` before executing it; loads the rows in batches of at most
// 1000 inside one transaction on one connection, rolled back on every failed way out, then reads
// the row count and the sum of balances back and fails when they are not what was loaded.
//
// Behind a sharded front (`shards`, the servers of shard_dsns) the front's DROP TABLE drops only its
// own definition: each shard's table is dropped and made anew there (the same columns and index,
// under the same rule for tables another application made), empty, before the front's table is
// made and the accounts are loaded through it. Refused, with nothing dropped, while a shard holds
// XA branches prepared (a DROP would wait on their locks, and they hold a transfer's part), naming
// them. Once loaded, the shards must hold every account between them.
errors::Error PrepareData(const context::Context& ctx, mysql::Pool& db, const Config& conf, std::ostream& ddlOut,
                          const ShardServers& shards = ShardServers{});

}  // namespace transfer
