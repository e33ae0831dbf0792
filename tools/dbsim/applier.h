// The two consumers of the primary's log: the replica applier, which replays every entry in order
// (prepared state included) after a random lag, and the downstream applier, which applies each
// committed transaction whole (the branches of one XA global id together) after a lag.
//
// Each runs on its own thread from Start() until destruction; the constructor's arguments must
// outlive it.
#pragma once

#include <cstdint>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include "tools/dbsim/engine.h"
#include "tools/dbsim/faults.h"
#include "tools/dbsim/options.h"
#include "tools/dbsim/repl_log.h"

namespace dbsim {

class Applier {
 public:
  enum class Kind { kReplica, kDownstream };
  Applier(Kind kind, ReplicationLog& log, Engine& target, Faults& faults, LagRange lag,
          uint64_t seed);
  ~Applier();
  void Start();

 private:
  void Loop(std::stop_token stop);
  // Sleeps until the entry's lag has passed; false when stopping.
  bool WaitDue(const LogEntry& e, std::stop_token& stop);
  void ApplyReplica(const LogEntry& e);
  void ApplyDownstream(const LogEntry& e);

  Kind kind_;
  ReplicationLog& log_;
  Engine& target_;
  Faults& faults_;
  LagRange lag_;
  std::mt19937_64 rng_;
  int reader_;
  std::chrono::steady_clock::time_point last_due_{};
  // Downstream only: prepared write sets, and committed branches waiting for their siblings.
  std::map<sql::Xid, std::vector<LogWrite>> prepared_;
  std::map<sql::Xid, int64_t> prepared_served_;  // the log's mark at each held prepare
  std::map<std::pair<std::string, int64_t>, std::vector<std::pair<int64_t, std::vector<LogWrite>>>> waiting_;
  std::jthread thread_;
};

}  // namespace dbsim
