// The replica checks through partition session hints and flashback queries: the primary and the
// replica compared under partition hints, and the replica alone read as of a moment some seconds
// back and judged on its row count and total. None of them uses the timestamp source.
//
// Thread-safety: the rounds keep no state; all share the pools and the partition list, which are
// thread-safe or read-only. The flashback rounds' first pause is their catalogue rows'.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "pkg/context/context.h"
#include "pkg/errors/errors.h"
#include "pkg/mysql/pool.h"
#include "pkg/transfer/core/services.h"

namespace transfer {

// Both sides read per partition, each in a read-only transaction of its own; connection,
// transaction and read failures are logged and give no error.
errors::Error CheckReplicaWithSessionHint(const context::Context& ctx, mysql::Pool& primary, mysql::Pool& replica,
                                          const Config& conf, const SessionHint& sessionHint, const std::string& id);

// The replica as of replica_flashback_query.min_seconds to max_seconds - 1 seconds back. A read
// the server refuses because the moment is out of its reach passes silently; other read failures
// are logged.
errors::Error CheckReplicaWithFlashbackQuery(const context::Context& ctx, mysql::Pool& replica, const Config& conf,
                                             const std::string& id);

// The replica per partition as of kHintedFlashbackWindow back. Its connection failure is returned.
errors::Error CheckReplicaWithFlashbackQueryAndSessionHint(const context::Context& ctx, mysql::Pool& replica,
                                                           const Config& conf, const SessionHint& sessionHint,
                                                           const std::string& id);

// Both sides per partition, with the run's ignore_read_error applied. Keeps no state.
errors::Error ReplicaSessionHintRound(const Services& s, const context::Context& ctx, const std::string& id);

// The replica alone as of a moment back, within replica_flashback_query's span.
errors::Error ReplicaFlashbackRead(const Services& s, const context::Context& ctx, const std::string& id);

// The replica per partition as of kHintedFlashbackWindow back (checks/check.h).
errors::Error ReplicaFlashbackSessionHintRead(const Services& s, const context::Context& ctx, const std::string& id);

}  // namespace transfer
