// The Spider bed of scripts/spider.sh for the driver's cases: a front over three InnoDB backends,
// the TOML lines of a run on it, and what each backend holds, read past the front.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tests/e2e/support/script_server.h"

namespace spider {

inline constexpr int64_t kAccounts = 10000;
inline constexpr int64_t kBalance = 1000;
inline constexpr int kBackends = 3;

class Bed : public e2e::ScriptServer {
 public:
  // `internalXa`: "on" or "off", the front's spider_internal_xa; `snapshotIsolation`, the backends'
  // innodb_snapshot_isolation.
  explicit Bed(const std::string& internalXa = "on", const std::string& snapshotIsolation = "off");

  // What `spider.sh config` prints, comments aside: create_table_suffix and shard_dsns.
  std::string ConfigLines() const;
  // The create_table_suffix line alone.
  std::string SuffixLine() const;
};

// A branch a backend holds prepared, as `spider.sh sums` names it: the id as XA COMMIT takes it and
// what the front decided ("COMMIT", "NOT YET", "PREPARED", "none").
struct Branch {
  int backend = 0;
  std::string id, front;
};

struct BackendSums {
  int64_t rows = 0, balance = 0, version = 0, prepared = 0;
};

struct Sums {
  bool read = false;  // every backend answered
  std::map<int, BackendSums> backends;
  std::vector<Branch> branches;
  int64_t balance = 0;  // of every backend
  int64_t version = 0;
};

// What `spider.sh sums` printed.
Sums ParseSums(const std::string& out);

// The run's verdict: its last line that begins "Test passed", "Test failed" or "Test stopped" after
// the time (a failed check's dump of the accounts it read may follow it).
std::string VerdictLine(const std::string& err);

// "shard K (127.0.0.<K+1>:", as the driver begins to name backend K (shard_dsns is in backend order).
std::string ShardPrefix(int backend);

}  // namespace spider
