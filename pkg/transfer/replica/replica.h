// The replica read check: every account read on the primary and on a replica, compared pair by
// pair and in total. With enable_cts both sides read at one snapshot timestamp after the replica
// has caught up with the log position the primary has applied, so the lists must agree exactly;
// without it the replica is read once it has applied the primary's snapshot where the servers
// allow (a row a version behind is then lost), and otherwise each side in a read-only transaction
// of its own, balances compared only where the row versions agree.
//
// Thread-safety: a ReplicaReadRound is used by its own worker only; instances share only the pools
// and the timestamp source, which are thread-safe. The free functions keep no state.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/context/context.h"
#include "pkg/errors/errors.h"
#include "pkg/mysql/pool.h"
#include "pkg/transfer/core/services.h"
#include "pkg/transfer/replica/replica_catch_up.h"
#include "pkg/transfer/txn/read.h"

namespace transfer {

class CopyWatch;

// Which check a comparison reports for: its tag, and whether the reports print the timestamp.
enum class ReplicaCheck { kRead, kSessionHint };

// Size, then per pair id, balance and version, then both totals against row_count x
// initial_balance. The replica read check compares balances of every pair when the two sides read
// at one snapshot (enable_cts); the session-hint check never has a common snapshot, so it compares
// them only where the versions agree. `ts` is printed by the replica read check only.
// `caughtUp`: the replica was read after it had applied everything the primary's read saw (up to
// `caughtUpTo`, a position), so a row a version behind it is lost, whatever
// replica_strong_consistency says. A pair that differs comes with every such pair (CopyEvidence,
// checks/explain_copy.h), for the diagnosis.
errors::Error CompareReplicaAccounts(const Accounts& primary, const Accounts& replica, const Config& conf,
                                     ReplicaCheck kind, int64_t ts, const std::string& id, bool caughtUp = false,
                                     std::string_view caughtUpTo = {});

// One round of the check. Failures to connect or to read are ReadFailed; a failure of the
// catch-up protocol with enable_cts is returned, as a SnapshotTooOldError when the server refused
// the snapshot (5013). Without enable_cts the replica is read after it has caught up with the
// primary's read where the servers allow (replica_catch_up.h); `ownViews` is set once they do
// not, and from then on each side is read in a view of its own. `watch` hears whether the replica
// reached the primary's position in time.
// `pending` keeps a primary's read the replica had not reached, for a later round (replica_catch_up.h).
errors::Error CheckReplica(const context::Context& ctx, TSO& tso, mysql::Pool& primary, mysql::Pool& replica,
                           const Config& conf, const std::string& id, bool* ownViews = nullptr,
                           CopyWatch* watch = nullptr, std::optional<PendingRead>* pending = nullptr);

// One round of the replica read check, with the run's ignore_read_error applied. An instance is used
// by its own worker only: it learns, once, that the servers keep no log position for snapshots,
// and keeps the primary's read that its replica has yet to reach.
struct ReplicaReadRound {
  explicit ReplicaReadRound(const Services& s) : s(s) {}
  explicit ReplicaReadRound(const Services&&) = delete;  // the services outlive the instance
  errors::Error operator()(const context::Context& ctx, const std::string& id);

  const Services& s;
  bool ownViews = false;  // the servers keep no binary-log position for snapshots
  std::optional<PendingRead> pending;  // the primary's read the replica has yet to reach
};

}  // namespace transfer
