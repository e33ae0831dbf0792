// One client session: its transaction, XA branch state machine and session variables, and the
// execution of every statement the server understands against the engines.
//
// A Session belongs to the one thread that serves its connection. The engines, log and faults it
// points to are shared and thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"
#include "tools/dbsim/engine.h"
#include "tools/dbsim/faults.h"
#include "tools/dbsim/process_list.h"
#include "tools/dbsim/repl_log.h"
#include "tools/dbsim/result_set.h"
#include "tools/dbsim/statement.h"
#include "tools/dbsim/user_locks.h"

namespace dbsim {

enum class Role { kPrimary, kReplica, kDownstream };

// What every session of one port shares.
struct SessionEnv {
  Role role = Role::kPrimary;
  Engine* engine = nullptr;         // the engine this port serves
  Engine* replica = nullptr;        // primary only: serves routed reads (may be null)
  ReplicationLog* log = nullptr;    // primary and replica: positions for routed reads
  Faults* faults = nullptr;
  UserLocks* user_locks = nullptr;  // this port's
  ProcessList* processes = nullptr;  // this port's sessions
  int port = 0;                      // the port served, for @@port
  std::chrono::milliseconds lock_wait{50000};
  std::chrono::milliseconds wait_timeout{10000};  // read_lsn and routed-read catch-up
  std::string server_version;
};

class Session {
 public:
  Session(SessionEnv env, uint64_t id, std::string db);
  // Ends what the connection left: an open transaction is rolled back, a prepared XA branch
  // stays prepared, detached.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Runs one statement text. `alive` tells whether the client is still connected.
  errors::Result<Reply> Execute(std::string_view text, const std::function<bool()>& alive);
  void UseDb(std::string db) { db_ = std::move(db); }
  // COM_RESET_CONNECTION: as if reconnected.
  void Reset();
  uint16_t StatusFlags() const;

 private:
  enum class XaPhase { kNone, kActive, kIdle, kPrepared };

  errors::Result<Reply> Run(const sql::Parsed& p, const std::function<bool()>& alive);
  errors::Result<Reply> Select(const sql::SelectStmt& s, bool routed, const std::function<bool()>& alive);
  errors::Result<Reply> SelectNoTable(const sql::SelectStmt& s);
  errors::Result<Reply> Update(const sql::UpdateStmt& s, const std::function<bool()>& alive);
  errors::Result<Reply> Insert(const sql::InsertStmt& s, const std::function<bool()>& alive);
  errors::Result<Reply> Ddl(const sql::Statement& st);
  errors::Result<Reply> Begin(const sql::BeginStmt& s);
  errors::Result<Reply> Commit();
  errors::Result<Reply> Rollback();
  errors::Result<Reply> Xa(const sql::XaStmt& s);
  errors::Result<Reply> Set(const sql::SetStmt& s, const std::function<bool()>& alive);
  errors::Result<Reply> ShowStatus(const sql::ShowStatusStmt& s);
  errors::Result<Reply> ShowTopology(const sql::ShowTopologyStmt& s);
  errors::Result<Reply> ShowTables();
  // SELECT ... FROM information_schema.PROCESSLIST, TABLES or STATISTICS, as this server holds them.
  errors::Result<Reply> InfoSchemaSelect(const sql::SelectStmt& s);
  errors::Result<Reply> Kill(const sql::KillStmt& s);

  // The transaction a statement runs in: the open one, or a new one for autocommit.
  struct StmtTrx {
    TrxId id = 0;
    bool autocommit = false;
  };
  errors::Result<StmtTrx> TrxForStatement(bool read_only);
  // Ends an autocommit statement's transaction, or handles an error inside an open one.
  errors::Result<Reply> Finish(StmtTrx st, errors::Result<Reply> r);
  void EndLocalTrx();
  // Ends an XA branch chosen as a deadlock victim at PREPARE or COMMIT; the error to return.
  errors::Error DropDeadlockedBranch();
  errors::Error XaStateError() const;
  WaitCtl Wait(const std::function<bool()>& alive) const;
  std::optional<std::string> SysVar(const std::string& name) const;

  SessionEnv env_;
  uint64_t id_;
  std::string db_;
  TrxId trx_ = 0;           // the open transaction (explicit, implicit or XA), 0 when none
  bool autocommit_ = true;
  XaPhase xa_ = XaPhase::kNone;
  bool xa_rollback_only_ = false;
  sql::Xid xid_;
  std::optional<int64_t> pending_snapshot_;
  std::optional<int64_t> prepare_seq_;
  std::optional<int64_t> commit_seq_;
  std::optional<int> partition_;
  std::chrono::milliseconds lock_wait_;
  std::map<std::string, std::string> user_vars_;
};

}  // namespace dbsim
