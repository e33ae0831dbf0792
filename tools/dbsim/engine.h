// The storage engine of one server (primary, replica or downstream): account tables of
// multi-version rows keyed by commit timestamp, exclusive row locks with FIFO wait queues,
// timeouts and deadlock detection, transactions and XA branches with prepare and commit
// timestamps, consistent reads that wait on prepared writes, purge with a rising horizon, and the
// entry points through which a replica or downstream applier installs the primary's log.
//
// Thread-safety: every public method may be called from any thread; one mutex guards all state and
// one condition variable wakes every kind of waiter (lock waits, reads blocked by prepared writes,
// log-position waits). Waits release the mutex and end on resolution, timeout, shutdown or when
// the caller's connection is gone.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "pkg/errors/errors.h"
#include "tools/dbsim/clock.h"
#include "tools/dbsim/faults.h"
#include "tools/dbsim/repl_log.h"
#include "tools/dbsim/statement.h"

namespace dbsim {

using TrxId = uint64_t;

struct RowImage {
  int64_t id = 0;
  int64_t balance = 0;
  int64_t version = 0;
  int64_t modified = 0;  // epoch seconds of the last change
};

struct EngineOptions {
  int partitions = 4;
  int64_t history_ms = 60000;
  bool writable = true;            // false on the replica and the downstream
  ReplicationLog* log = nullptr;   // the primary appends here
  Faults* faults = nullptr;        // never null once the server runs
  std::chrono::milliseconds prepared_wait_timeout{10000};
  // Under forget-commits: how far back a crash undoes what the primary acknowledged.
  std::chrono::milliseconds forget_window{1000};
};

// How long a statement may wait, and how to tell that its client has gone away.
struct WaitCtl {
  std::chrono::milliseconds lock_timeout{50000};
  std::function<bool()> alive;  // may be empty
};

struct ReadRequest {
  std::string table;
  std::optional<int64_t> id;
  std::vector<int64_t> ids;         // WHERE id IN (...): these rows, locked in id order
  std::optional<std::pair<int64_t, int64_t>> mod;  // WHERE MOD(id, n) = r, as {n, r}
  std::optional<int> partition;     // from SET PARTITION_HINT
  bool locking = false;             // FOR UPDATE / LOCK IN SHARE MODE
  std::optional<std::string> as_of; // flashback moment text
};

// An UPDATE's assignments as parsed, their column names in lower case.
using Assign = sql::Assignment;

class Engine {
 public:
  explicit Engine(EngineOptions opts);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Wakes every waiter and makes later waits fail at once.
  void Shutdown();
  bool writable() const { return opts_.writable; }
  int partitions() const { return opts_.partitions; }
  HybridClock& clock() { return clock_; }

  // --- transactions --------------------------------------------------------------------------
  TrxId Begin(bool read_only);
  // Fixes the transaction's snapshot (driver-chosen); it counts as served from now on.
  errors::Error SetSnapshot(TrxId trx, int64_t ts);
  errors::Result<std::vector<RowImage>> Read(TrxId trx, const ReadRequest& want, const WaitCtl& w);
  errors::Result<uint64_t> Update(TrxId trx, const std::string& table, int64_t id,
                                  const std::vector<Assign>& sets, const WaitCtl& w);
  errors::Result<uint64_t> Insert(TrxId trx, const std::string& table,
                                  const std::vector<std::string>& columns,
                                  const std::vector<std::vector<int64_t>>& rows, const WaitCtl& w);
  // One-phase or plain commit at the server's clock.
  errors::Error Commit(TrxId trx);
  void Rollback(TrxId trx);
  // True when the transaction was chosen as a deadlock victim (its work is already undone).
  bool Aborted(TrxId trx);

  // --- XA branches -----------------------------------------------------------------------------
  // Registers a new branch; 1440 when the identifier is taken.
  errors::Result<TrxId> XaStart(const sql::Xid& xid, uint64_t session);
  // Prepares the session's branch; returns the minimum commit timestamp.
  errors::Result<int64_t> XaPrepare(TrxId trx, std::optional<int64_t> prepare_seq);
  // Commits or rolls back a prepared branch, by identifier. `session` is the caller; a branch
  // still attached to another live session is refused.
  errors::Error XaCommitPrepared(const sql::Xid& xid, std::optional<int64_t> commit_ts,
                                 uint64_t session);
  errors::Error XaRollbackPrepared(const sql::Xid& xid, uint64_t session);
  // The session's connection ended: its prepared branch survives, detached.
  void XaDetach(const sql::Xid& xid);
  std::vector<sql::Xid> XaRecover();

  // --- a crash ---------------------------------------------------------------------------------
  // Under forget-commits, undoes every commit and prepare of the last forget_window whole, as a
  // crash does to what a server with delayed flushing had not written yet; returns the commits
  // undone. Call it once every session has ended. Without the fault it undoes nothing.
  size_t ForgetRecent();

  // --- DDL -------------------------------------------------------------------------------------
  errors::Error CreateTable(const std::string& name, const std::vector<std::string>& columns,
                            bool if_not_exists, const std::string& comment = "");
  errors::Error DropTable(const std::string& name, bool if_exists);
  errors::Error CreateIndex(const std::string& index, const std::string& table, const std::string& comment = "");
  std::vector<std::string> TableNames();
  // What information_schema shows of each table: its comment and its indexes with theirs
  // (PRIMARY first).
  struct TableInfo {
    std::string name;
    std::string comment;
    std::vector<std::pair<std::string, std::string>> indexes;  // name, comment
  };
  std::vector<TableInfo> Tables();
  // The columns of a table in definition order; nullopt when it does not exist.
  std::optional<std::vector<std::string>> TableColumns(const std::string& name);
  bool TableExists(const std::string& name);

  // --- maintenance and status ------------------------------------------------------------------
  void Purge();
  void Evict();
  void Heartbeat(int64_t ts);
  // Status counters by name; nullopt when unknown.
  std::optional<uint64_t> Status(const std::string& name);
  std::vector<std::string> StatusNames() const;

  // --- applying the primary's log (replica, downstream) ------------------------------------------
  void ApplyEntry(const LogEntry& e);
  // Installs several committed write sets at once, so a reader sees all or none of them.
  // `safe_ts`: plain reads may run at this timestamp from now on (see LogEntry::served).
  void ApplyCommits(const std::vector<std::pair<int64_t, std::vector<LogWrite>>>& commits,
                    uint64_t index, int64_t safe_ts);
  uint64_t AppliedIndex();
  // Waits until AppliedIndex() >= index; false on timeout, shutdown or a gone client.
  bool WaitApplied(uint64_t index, std::chrono::milliseconds timeout,
                   const std::function<bool()>& alive);

 private:
  struct Version {
    int64_t ts;
    int64_t balance;
    int64_t version;
    int64_t modified;
  };
  struct Table {
    std::string name;
    uint64_t uid = 0;
    int64_t created_ts = 0;
    std::vector<std::string> columns;
    std::vector<std::string> indexes;
    std::string comment;
    std::map<std::string, std::string> index_comments;
    std::map<int64_t, std::vector<Version>> rows;  // ascending ts; a row with none is absent
  };
  struct RowKey {
    uint64_t table_uid;
    int64_t id;
    auto operator<=>(const RowKey&) const = default;
  };
  struct Write {
    std::string table;
    RowImage image;
  };
  enum class TrxState { kActive, kPrepared };
  struct Trx {
    TrxId id = 0;
    bool read_only = false;
    bool xa = false;
    bool aborted = false;
    TrxState state = TrxState::kActive;
    sql::Xid xid;
    uint64_t session = 0;  // owning session of an XA branch; 0 when detached
    std::optional<int64_t> snapshot;
    std::optional<int64_t> read_view;
    std::optional<int64_t> min_commit;
    std::map<RowKey, Write> writes;
    std::set<RowKey> locks;
    std::optional<RowKey> waiting_for;
    std::chrono::steady_clock::time_point prepared_at{};
  };
  // A commit a crash may undo: the rows it installed a version of, at `ts`.
  struct RecentCommit {
    std::chrono::steady_clock::time_point at;
    int64_t ts = 0;
    std::vector<RowKey> rows;
  };
  struct LockEntry {
    TrxId owner = 0;
    std::vector<TrxId> waiters;  // FIFO
  };
  using Lock = std::unique_lock<std::mutex>;

  Trx* FindTrx(TrxId id);
  // The prepared branch `xid` that `session` may end (a branch still attached to another session
  // may not be); the XA error otherwise. Called with mu_ held.
  errors::Result<Trx*> PreparedBranch(const sql::Xid& xid, uint64_t session);
  Table* FindTable(const std::string& name);
  errors::Result<Trx*> LiveTrx(TrxId id);
  // A live transaction that may write into `table` on this server, with that table; the error that
  // refuses the write otherwise. Called with mu_ held.
  errors::Result<std::pair<Trx*, Table*>> WriterOn(TrxId trx, const std::string& table);
  int64_t ReadTs(Trx& t);
  void ServeRead(int64_t ts);
  errors::Error AcquireLock(Lock& lk, Trx& t, RowKey key, const WaitCtl& w);
  bool WouldDeadlock(TrxId me, const RowKey& key);
  void ReleaseLocks(Trx& t);
  void AbortForDeadlock(Trx& t);
  // The prepared branch whose write to `key` a read at `ts` must wait for, if any.
  const Trx* BlockingPrepared(const RowKey& key, int64_t ts, TrxId reader);
  std::optional<RowImage> VisibleAt(const Table& tb, int64_t id, const std::vector<Version>& vs,
                                    int64_t ts, bool torn);
  std::optional<RowImage> Newest(const Table& tb, int64_t id, Trx& t);
  void InstallCommit(Lock& lk, Trx& t, int64_t ts, bool from_log);
  void EndTrx(TrxId id);
  bool WaitUntil(Lock& lk, std::chrono::steady_clock::time_point deadline, const WaitCtl& w);
  errors::Error WaitError(const char* what, std::chrono::steady_clock::time_point deadline,
                          const WaitCtl& w);
  void AppendLog(LogEntry e);
  uint64_t NextUid() { return ++uid_seq_; }

  Faults& F() { return opts_.faults ? *opts_.faults : no_faults_; }

  EngineOptions opts_;
  Faults no_faults_;
  HybridClock clock_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::map<std::string, Table> tables_;
  std::map<TrxId, std::unique_ptr<Trx>> trxs_;
  std::map<RowKey, LockEntry> locks_;
  std::map<sql::Xid, TrxId> xids_;
  TrxId next_trx_ = 1;
  uint64_t uid_seq_ = 0;
  int64_t horizon_ = 0;
  int64_t max_served_ = 0;
  // A copy's read view for reads without a snapshot: its own clock runs ahead of the log, and a
  // read there could see one branch of a transaction applied after the read began.
  int64_t safe_read_ts_ = 0;
  uint64_t applied_index_ = 0;
  uint64_t commit_cache_ = 0;
  uint64_t evicted_ = 0;
  int64_t heartbeat_ = 0;
  std::deque<RecentCommit> recent_;  // oldest first; only under forget-commits
};

}  // namespace dbsim
