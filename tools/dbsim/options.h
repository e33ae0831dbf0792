// The command line of dbsim and its help text.
//
// Parsed once on the main thread; read-only afterwards.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "pkg/errors/errors.h"

namespace dbsim {

struct LagRange {
  int64_t min_ms = 0;
  int64_t max_ms = 0;
};

struct Options {
  int port = -1;
  int replica_port = -1;
  int downstream_port = -1;
  std::string user = "root";
  std::string password;  // never printed
  int partitions = 4;
  LagRange replica_lag{5, 20};
  LagRange downstream_lag{5, 20};
  bool downstream_lag_set = false;
  int64_t history_ms = 60000;
  std::string faults;
  std::string fault_rate = "1/1";
  uint64_t seed = 1;
  int64_t lock_wait_ms = 50000;
  int64_t wait_timeout_ms = 10000;
  int max_connections = 2000;
  // A crash (SIGUSR1) forgets what the primary acknowledged this recently, under forget-commits...
  int64_t forget_ms = 1000;
  // ... and refuses every connection this long before it serves again.
  int64_t restart_ms = 2000;
  bool help = false;
};

// `env_password` is the value of DBSIM_PASSWORD (or null); --password wins over it.
errors::Result<Options> ParseOptions(const std::vector<std::string>& args, const char* env_password);
std::string HelpText();

}  // namespace dbsim
