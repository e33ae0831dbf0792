// The partitions of the account table, discovered once at start-up from the server's topology and
// then named in turn by the per-partition readers. Init runs on the main thread before any worker
// starts; afterwards the list is only read, by any number of threads, without locking.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pkg/context/context.h"
#include "pkg/errors/errors.h"
#include "pkg/transfer/core/connector.h"

namespace transfer {

struct Config;

class SessionHint {
 public:
  // Appends the partition names the server reports for the first account table and logs them
  // ("all partitions: ..."). Refused with for_mysql, and on a server that does not answer SHOW
  // TOPOLOGY, naming the enabled sections and why: such a server has no partition hints.
  errors::Error Init(const context::Context& ctx, const Config& conf, const Connector& connector);

  std::vector<std::string> partitionNames;
};

inline std::shared_ptr<SessionHint> NewSessionHint() { return std::make_shared<SessionHint>(); }

}  // namespace transfer
