// A server or cluster that one of the test bed's scripts (scripts/mariadb.sh, scripts/galera.sh)
// starts in a fresh folder under /tmp, stopped and removed when the object goes away.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "tests/e2e/support/process.h"

namespace e2e {

class ScriptServer {
 public:
  // `stem` names the folder under /tmp; `startArgs` follow "start <dir>".
  ScriptServer(std::string script, const std::string& stem, std::vector<std::string> startArgs = {},
               std::chrono::milliseconds startTimeout = std::chrono::seconds(240),
               std::chrono::milliseconds stopTimeout = std::chrono::seconds(120));
  ~ScriptServer();
  ScriptServer(const ScriptServer&) = delete;
  ScriptServer& operator=(const ScriptServer&) = delete;

  bool Started() const { return !dsn_.empty(); }
  const std::string& Dir() const { return dir_; }
  const std::string& DSN() const { return dsn_; }
  // What the start printed on standard error.
  const std::string& Log() const { return log_; }
  // `<script> <command> <dir> [args...]`.
  Outcome Script(const std::string& command, const std::vector<std::string>& args = {},
                 std::chrono::milliseconds timeout = std::chrono::seconds(240)) const;

 private:
  std::string script_;
  std::chrono::milliseconds stopTimeout_;
  std::string root_, dir_, dsn_, log_;
};

}  // namespace e2e
