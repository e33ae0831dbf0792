// The replica read check: every account read on the primary and on a replica, compared pair by
// pair and in total. With enable_cts both sides read at one snapshot timestamp after the replica
// has caught up with the log position the primary has applied, so the lists must agree exactly;
// without it each side is read in a read-only transaction of its own, and balances are compared
// only where the row versions agree.
//
// Thread-safety: an instance is driven by one worker; instances share only the pools and the
// timestamp source, which are thread-safe. The free functions keep no state.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/context/context.h"
#include "pkg/errors/errors.h"
#include "pkg/mysql/pool.h"
#include "pkg/transfer/base_plugin.h"
#include "pkg/transfer/plugin.h"
#include "pkg/transfer/read.h"

namespace transfer {

// Which check a comparison reports for: its tag, and whether the reports print the timestamp.
enum class ReplicaCheck { kRead, kSessionHint };

// Size, then per pair id, balance and version, then both totals against row_count x
// initial_balance. The replica read check compares balances of every pair when the two sides read
// at one snapshot (enable_cts); the session-hint check never has a common snapshot, so it compares
// them only where the versions agree. `ts` is printed by the replica read check only.
errors::Error compareReplicaAccounts(const Accounts& master, const Accounts& slave, const Config& conf,
                                     ReplicaCheck kind, int64_t ts, const std::string& id);

// One round of the check. Failures to connect or to read are logged and give no error; a failure
// of the catch-up protocol is returned, as a SnapshotTooOldError when the server refused the
// snapshot (5013).
errors::Error checkReplica(const context::Context& ctx, TSO& tso, mysql::Pool& master, mysql::Pool& slave,
                           const Config& conf, const std::string& id);

class ReplicaReadPlugin final : public Plugin {
 public:
  ReplicaReadPlugin(basePlugin base, std::shared_ptr<Connector> replica)
      : base(std::move(base)), replica(std::move(replica)) {}

  std::string_view Name() const override { return "replica_read"; }
  errors::Error Round(const context::Context& ctx, const std::string& id) override;

  basePlugin base;
  std::shared_ptr<Connector> replica;
};

}  // namespace transfer
