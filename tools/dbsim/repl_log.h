// The primary's ordered log of everything that changes data: DDL, one-phase and plain commits,
// XA prepares, commits of prepared branches and their rollbacks. The replica and the downstream
// applier each read it in order through their own cursor.
//
// Safe for concurrent use. The primary appends while holding its engine lock, so log order is
// commit order; readers never take an engine lock while holding the log's.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "tools/dbsim/statement.h"

namespace dbsim {

struct LogWrite {
  std::string table;
  int64_t id = 0;
  int64_t balance = 0;
  int64_t version = 0;
  int64_t modified = 0;
};

struct LogEntry {
  enum Kind { kCreateTable, kDropTable, kCommit, kPrepare, kCommitPrepared, kRollbackPrepared };
  uint64_t index = 0;
  Kind kind = kCommit;
  std::string table;                 // DDL
  std::vector<std::string> columns;  // kCreateTable
  int64_t ts = 0;                    // commit or creation timestamp
  std::optional<int64_t> min_commit; // kPrepare: the answer of XA PREPARE when one was asked for
  sql::Xid xid;                      // XA entries
  std::vector<LogWrite> writes;      // kCommit, kPrepare
  // No entry after this one commits at or below it unless its prepare came first: a copy that
  // has applied this entry may serve plain reads at this timestamp.
  int64_t served = 0;
  std::chrono::steady_clock::time_point appended;
};

class ReplicationLog {
 public:
  // A reader's cursor; entries are kept until every registered reader has passed them.
  int Register();
  uint64_t Append(LogEntry e);
  uint64_t LastIndex() const;
  // The entry after `after` for reader `reader`, waiting up to `timeout`; nullopt on timeout or
  // stop. Advances the reader's cursor past earlier entries.
  std::optional<LogEntry> Next(int reader, uint64_t after, std::chrono::milliseconds timeout,
                               std::stop_token stop);
  void WakeAll();

 private:
  void TrimLocked();

  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<LogEntry> entries_;  // entries_[0] has index base_
  uint64_t base_ = 1;
  uint64_t last_ = 0;
  std::map<int, uint64_t> cursors_;  // reader -> last index it has taken
};

}  // namespace dbsim
