// The causality each node promised, watched where a run declares its cluster causal
// (causal_reads = true): every new session of a node's pool (at start-up, and after every reconnect,
// when a restarted node may have lost a setting made at run time) asks the node whether its reads
// wait for the cluster (Galera: @@wsrep_on, @@wsrep_sync_wait) before it is handed out, notes it in
// Causality (cluster.h), and a node whose reads stop waiting gets one warning each time they do.
//
// The dialer it returns is called from many threads at once, as every Dialer.
#pragma once

#include <memory>
#include <string>

#include "pkg/log/log.h"
#include "pkg/mysql/conn.h"
#include "pkg/transfer/core/cluster.h"

namespace transfer {

// `inner`'s sessions, each asked first; a question the server does not know (no Galera) notes a node
// whose reads need not wait, and a session lost while asking fails its dial as a failed connect would.
std::unique_ptr<mysql::Dialer> WatchingCausality(std::unique_ptr<mysql::Dialer> inner,
                                                 std::shared_ptr<Causality> causality, int node, std::string name,
                                                 logging::Logger logger);

}  // namespace transfer
