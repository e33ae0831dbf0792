// The servers behind a sharded front (the configuration's shard_dsns: a Spider front's backends),
// numbered from 1 in the order given. The driver asks them directly for what the front cannot
// prove: their sums, and the XA branches they hold prepared, which it ends there.
// Not to be confused with a process's share of the accounts.
//
// The list is built once at start-up and only read afterwards; each pool is thread-safe.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pkg/mysql/pool.h"

namespace transfer {

struct ShardServer {
  int number = 0;    // 1 for the first of shard_dsns
  std::string name;  // "127.0.0.2:3306", or the socket's path
  std::shared_ptr<mysql::Pool> pool;

  // "shard 2 (127.0.0.3:3306)"
  std::string Label() const { return "shard " + std::to_string(number) + " (" + name + ")"; }
};

using ShardServers = std::vector<ShardServer>;

}  // namespace transfer
