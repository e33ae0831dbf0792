// The services every plugin holds: the primary database, the timestamp source, the source of
// truth, the configuration, the process globals, the round counters, the partition list and the
// journal of committed transfers.
// Every instance gets a copy of the same handles, so all instances share the same objects; the
// objects themselves are thread-safe or read-only after start-up.
#pragma once

#include <memory>

#include "pkg/ssot/ssot.h"
#include "pkg/transfer/config.h"
#include "pkg/transfer/connector.h"
#include "pkg/transfer/globals.h"
#include "pkg/transfer/journal.h"
#include "pkg/transfer/metrics.h"
#include "pkg/transfer/session_hint.h"
#include "pkg/transfer/tso.h"

namespace transfer {

struct basePlugin {
  std::shared_ptr<Connector> connector;
  std::shared_ptr<TSO> tso;
  std::shared_ptr<ssot::Source> sourceTruth;
  std::shared_ptr<const Config> conf;
  std::shared_ptr<Globals> globals;
  std::shared_ptr<Metrics> metrics;
  std::shared_ptr<const SessionHint> sessionHint;
  // Where transfers note what they committed, on a server whose history is not recorded; may be null.
  std::shared_ptr<Journal> journal;
};

}  // namespace transfer
