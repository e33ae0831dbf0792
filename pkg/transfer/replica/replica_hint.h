// The replica checks through partition session hints and flashback queries: the primary and the
// replica compared under partition hints, and the replica alone read as of a moment some seconds
// back and judged on its row count and total. None of them uses the timestamp source.
//
// Thread-safety: an instance is driven by one worker, which alone touches its `wait` flag;
// instances share the pools and the partition list, which are thread-safe or read-only.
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
errors::Error checkReplicaWithSessionHint(const context::Context& ctx, mysql::Pool& master, mysql::Pool& slave,
                                          const Config& conf, const SessionHint& sessionHint, const std::string& id);

// The replica as of replica_flashback_query.min_seconds to max_seconds - 1 seconds back. A read
// the server refuses because the moment is out of its reach passes silently; other read failures
// are logged.
errors::Error checkReplicaWithFlashbackQuery(const context::Context& ctx, mysql::Pool& slave, const Config& conf,
                                             const std::string& id);

// The replica per partition as of 10 to 19 seconds back. Its connection failure is returned.
errors::Error checkReplicaWithFlashbackQueryAndSessionHint(const context::Context& ctx, mysql::Pool& slave,
                                                           const Config& conf, const SessionHint& sessionHint,
                                                           const std::string& id);

// Both sides per partition, with the run's ignore_read_error applied. Keeps no state.
errors::Error ReplicaSessionHintRound(const Services& s, const context::Context& ctx, const std::string& id);

// The first round pauses flashback_query.max_seconds seconds, so that the moments it reads lie
// after the start of the run. An instance is used by its own worker only.
struct ReplicaFlashbackRound {
  explicit ReplicaFlashbackRound(const Services& s) : s(s) {}
  explicit ReplicaFlashbackRound(const Services&&) = delete;  // the services outlive the instance
  errors::Error operator()(const context::Context& ctx, const std::string& id);

  const Services& s;
  bool wait = true;  // cleared by the first round, after its pause
};

// The first round pauses 20 seconds, past the farthest moment the reader goes back.
struct ReplicaFlashbackSessionHintRound {
  explicit ReplicaFlashbackSessionHintRound(const Services& s) : s(s) {}
  explicit ReplicaFlashbackSessionHintRound(const Services&&) = delete;  // the services outlive the instance
  errors::Error operator()(const context::Context& ctx, const std::string& id);

  const Services& s;
  bool wait = true;  // cleared by the first round, after its pause
};

}  // namespace transfer
