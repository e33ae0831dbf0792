// Transactions, XA branches, DDL, maintenance and log application. Row access (reads, updates,
// inserts, locks and waits) lives in engine_access.cpp.
#include "tools/dbsim/engine.h"

#include <algorithm>
#include <ctime>

#include "tools/dbsim/no_case.h"
#include "tools/dbsim/sql_error.h"

namespace dbsim {
namespace {

bool KnownColumn(const std::string& c) {
  for (const char* k : {"id", "balance", "version", "gmt_modified"}) {
    if (sql::EqualsNoCase(c, k)) return true;
  }
  return false;
}

errors::Error XaNota() { return SqlErr(code::kXaNota, "XAE04", "XAER_NOTA: Unknown XID"); }

}  // namespace

Engine::Engine(EngineOptions opts) : opts_(std::move(opts)) {
  if (opts_.partitions < 1) opts_.partitions = 1;
}

Engine::~Engine() { Shutdown(); }

void Engine::Shutdown() {
  {
    std::scoped_lock lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
}

Engine::Trx* Engine::FindTrx(TrxId id) {
  auto it = trxs_.find(id);
  return it == trxs_.end() ? nullptr : it->second.get();
}

Engine::Table* Engine::FindTable(const std::string& name) {
  auto it = tables_.find(name);
  return it == tables_.end() ? nullptr : &it->second;
}

errors::Result<Engine::Trx*> Engine::LiveTrx(TrxId id) {
  Trx* t = FindTrx(id);
  if (!t) return errors::Fail(SqlErr(code::kUnknownError, "HY000", "no such transaction"));
  if (t->aborted) {
    if (t->xa) {
      return errors::Fail(SqlErr(code::kXaRbdeadlock, "XA102",
                                 "XA_RBDEADLOCK: Transaction branch was rolled back: deadlock was detected"));
    }
    return errors::Fail(SqlErr(code::kDeadlock, "40001",
                               "Deadlock found when trying to get lock; try restarting transaction"));
  }
  return t;
}

void Engine::ServeRead(int64_t ts) {
  max_served_ = std::max(max_served_, ts);
  clock_.Observe(ts);
}

int64_t Engine::ReadTs(Trx& t) {
  if (t.snapshot && !F().Strike(Fault::kIgnoreSnapshotTs)) return *t.snapshot;
  if (F().Enabled(Fault::kIgnoreSnapshotTs) && t.snapshot) {
    const int64_t now = clock_.Now();
    ServeRead(now);
    return now;
  }
  if (!t.read_view) {
    if (opts_.writable) {
      t.read_view = clock_.Now();
      ServeRead(*t.read_view);
    } else {
      t.read_view = safe_read_ts_;
    }
  }
  return *t.read_view;
}

TrxId Engine::Begin(bool read_only) {
  std::scoped_lock lock(mu_);
  auto t = std::make_unique<Trx>();
  t->id = next_trx_++;
  t->read_only = read_only;
  TrxId id = t->id;
  trxs_.emplace(id, std::move(t));
  return id;
}

errors::Error Engine::SetSnapshot(TrxId trx, int64_t ts) {
  std::scoped_lock lock(mu_);
  auto t = LiveTrx(trx);
  if (!t) return t.error();
  if (ts <= 0) {
    return SqlErrf(code::kWrongValue, "42000",
                   "Variable 'innodb_snapshot_seq' can't be set to the value of '{}'", ts);
  }
  (*t)->snapshot = ts;
  ServeRead(ts);
  return {};
}

bool Engine::Aborted(TrxId trx) {
  std::scoped_lock lock(mu_);
  Trx* t = FindTrx(trx);
  return t && t->aborted;
}

void Engine::ReleaseLocks(Trx& t) {
  for (const RowKey& k : t.locks) {
    auto it = locks_.find(k);
    if (it == locks_.end()) continue;
    if (it->second.owner == t.id) it->second.owner = 0;
    if (it->second.owner == 0 && it->second.waiters.empty()) locks_.erase(it);
  }
  t.locks.clear();
  cv_.notify_all();
}

void Engine::AbortForDeadlock(Trx& t) {
  t.writes.clear();
  ReleaseLocks(t);
  t.aborted = true;
}

void Engine::EndTrx(TrxId id) {
  trxs_.erase(id);
  cv_.notify_all();
}

void Engine::AppendLog(LogEntry e) {
  e.served = max_served_;
  if (opts_.log) opts_.log->Append(std::move(e));
}

void Engine::InstallCommit(Lock&, Trx& t, int64_t ts, bool prepared) {
  std::vector<std::pair<RowKey, Write>> writes(t.writes.begin(), t.writes.end());
  LogEntry e;
  if (prepared) {
    e.kind = LogEntry::kCommitPrepared;
    e.xid = t.xid;
  } else {
    e.kind = LogEntry::kCommit;
    for (const auto& [k, w] : writes) {
      e.writes.push_back({w.table, w.image.id, w.image.balance, w.image.version, w.image.modified});
    }
  }
  e.ts = ts;
  if (!writes.empty() && F().Strike(Fault::kLostWrite)) {
    writes.erase(writes.begin() + static_cast<long>(F().Pick(writes.size())));
  }
  for (const auto& [k, w] : writes) {
    Table* tb = FindTable(w.table);
    if (!tb || tb->uid != k.table_uid) continue;  // dropped since the write
    auto& vs = tb->rows[k.id];
    Version v{ts, w.image.balance, w.image.version, w.image.modified};
    if (vs.empty() || vs.back().ts < ts) {
      vs.push_back(v);
    } else {
      // Only a faulty clock gets here; keep the chain ordered all the same.
      auto pos = std::upper_bound(vs.begin(), vs.end(), ts,
                                  [](int64_t x, const Version& y) { return x < y.ts; });
      vs.insert(pos, v);
    }
  }
  clock_.Observe(ts);
  if (opts_.writable && !writes.empty() && F().Enabled(Fault::kForgetCommits)) {
    const auto now = std::chrono::steady_clock::now();
    RecentCommit c{now, ts, {}};
    for (const auto& [k, w] : writes) c.rows.push_back(k);
    recent_.push_back(std::move(c));
    while (!recent_.empty() && recent_.front().at < now - opts_.forget_window) recent_.pop_front();
  }
  if (!t.writes.empty()) {
    // Later prepares then answer a minimum commit timestamp above this commit, which is what lets
    // a copy read at it (LogEntry::served).
    if (opts_.writable) ServeRead(ts);
    ++commit_cache_;
    AppendLog(std::move(e));
  }
  t.writes.clear();
  ReleaseLocks(t);
}

errors::Error Engine::Commit(TrxId trx) {
  Lock lk(mu_);
  auto t = LiveTrx(trx);
  if (!t) return t.error();
  Trx& tr = **t;
  const int64_t ts = tr.writes.empty() ? clock_.Now() : clock_.Next();
  InstallCommit(lk, tr, ts, false);
  if (tr.xa) xids_.erase(tr.xid);
  EndTrx(trx);
  return {};
}

void Engine::Rollback(TrxId trx) {
  std::scoped_lock lock(mu_);
  Trx* t = FindTrx(trx);
  if (!t) return;
  t->writes.clear();
  ReleaseLocks(*t);
  if (t->xa) {
    auto it = xids_.find(t->xid);
    if (it != xids_.end() && it->second == trx) xids_.erase(it);
  }
  EndTrx(trx);
}

errors::Result<TrxId> Engine::XaStart(const sql::Xid& xid, uint64_t session) {
  std::scoped_lock lock(mu_);
  if (xids_.count(xid)) {
    return errors::Fail(SqlErr(code::kXaDupid, "XAE08", "XAER_DUPID: The XID already exists"));
  }
  auto t = std::make_unique<Trx>();
  t->id = next_trx_++;
  t->xa = true;
  t->xid = xid;
  t->session = session;
  TrxId id = t->id;
  trxs_.emplace(id, std::move(t));
  xids_[xid] = id;
  return id;
}

errors::Result<int64_t> Engine::XaPrepare(TrxId trx, std::optional<int64_t> prepare_seq) {
  std::scoped_lock lock(mu_);
  auto t = LiveTrx(trx);
  if (!t) return errors::Fail(t.error());
  Trx& tr = **t;
  if (prepare_seq) clock_.Observe(*prepare_seq);
  int64_t newest = 0;
  for (const auto& [k, w] : tr.writes) {
    Table* tb = FindTable(w.table);
    if (!tb || tb->uid != k.table_uid) continue;
    auto it = tb->rows.find(k.id);
    if (it != tb->rows.end() && !it->second.empty()) newest = std::max(newest, it->second.back().ts);
  }
  int64_t min_commit;
  if (F().Strike(Fault::kMinCommitTooLow)) {
    // Leaves out the prepare timestamp and every served snapshot.
    min_commit = newest + 1;
  } else {
    min_commit = std::max({prepare_seq.value_or(0), newest, max_served_}) + 1;
    clock_.Observe(min_commit);
  }
  tr.state = TrxState::kPrepared;
  tr.prepared_at = std::chrono::steady_clock::now();
  // Without a prepare timestamp the driver picks the commit timestamp freely, so readers at any
  // snapshot must wait for this branch.
  if (prepare_seq) tr.min_commit = min_commit;
  LogEntry e;
  e.kind = LogEntry::kPrepare;
  e.xid = tr.xid;
  e.min_commit = tr.min_commit;
  for (const auto& [k, w] : tr.writes) {
    e.writes.push_back({w.table, w.image.id, w.image.balance, w.image.version, w.image.modified});
  }
  AppendLog(std::move(e));
  return min_commit;
}

errors::Result<Engine::Trx*> Engine::PreparedBranch(const sql::Xid& xid, uint64_t session) {
  auto it = xids_.find(xid);
  if (it == xids_.end()) return errors::Fail(XaNota());
  Trx* t = FindTrx(it->second);
  if (!t) return errors::Fail(XaNota());
  if (t->state != TrxState::kPrepared) {
    return errors::Fail(SqlErr(code::kXaRmfail, "XAE07",
                  "XAER_RMFAIL: The command cannot be executed when global transaction is in the  ACTIVE state"));
  }
  if (t->session != 0 && t->session != session) {
    return errors::Fail(SqlErr(code::kXaRmfail, "XAE07", "XAER_RMFAIL: The branch is attached to another session"));
  }
  return t;
}

errors::Error Engine::XaCommitPrepared(const sql::Xid& xid, std::optional<int64_t> commit_ts,
                                       uint64_t session) {
  Lock lk(mu_);
  auto branch = PreparedBranch(xid, session);
  if (!branch) return branch.error();
  Trx* t = *branch;
  int64_t ts;
  if (commit_ts && !F().Strike(Fault::kIgnoreCommitTs)) {
    ts = *commit_ts;
    if (t->min_commit && ts < *t->min_commit) {
      return SqlErrf(code::kUnknownError, "HY000",
                     "commit timestamp {} is below the minimum commit timestamp {}", ts,
                     *t->min_commit);
    }
    for (const auto& [k, w] : t->writes) {
      Table* tb = FindTable(w.table);
      if (!tb || tb->uid != k.table_uid) continue;
      auto rit = tb->rows.find(k.id);
      if (rit != tb->rows.end() && !rit->second.empty() && rit->second.back().ts >= ts) {
        return SqlErrf(code::kUnknownError, "HY000",
                       "commit timestamp {} is not above the newest version {} of row {} in {}",
                       ts, rit->second.back().ts, k.id, w.table);
      }
    }
  } else {
    ts = clock_.Next();
    if (t->min_commit) ts = std::max(ts, *t->min_commit);
  }
  TrxId id = t->id;
  InstallCommit(lk, *t, ts, true);
  xids_.erase(xid);
  EndTrx(id);
  return {};
}

errors::Error Engine::XaRollbackPrepared(const sql::Xid& xid, uint64_t session) {
  std::scoped_lock lock(mu_);
  auto branch = PreparedBranch(xid, session);
  if (!branch) return branch.error();
  Trx* t = *branch;
  t->writes.clear();
  ReleaseLocks(*t);
  LogEntry e;
  e.kind = LogEntry::kRollbackPrepared;
  e.xid = xid;
  AppendLog(std::move(e));
  TrxId id = t->id;
  xids_.erase(xid);
  EndTrx(id);
  return {};
}

void Engine::XaDetach(const sql::Xid& xid) {
  std::scoped_lock lock(mu_);
  auto it = xids_.find(xid);
  if (it == xids_.end()) return;
  if (Trx* t = FindTrx(it->second)) t->session = 0;
}

std::vector<sql::Xid> Engine::XaRecover() {
  std::scoped_lock lock(mu_);
  std::vector<sql::Xid> out;
  for (const auto& [xid, id] : xids_) {
    Trx* t = FindTrx(id);
    if (t && t->state == TrxState::kPrepared) out.push_back(xid);
  }
  return out;
}

errors::Error Engine::CreateTable(const std::string& name, const std::vector<std::string>& columns,
                                  bool if_not_exists, const std::string& comment) {
  std::scoped_lock lock(mu_);
  if (!opts_.writable) {
    return SqlErr(code::kReadOnlyServer, "HY000",
                  "The MySQL server is running with the --read-only option so it cannot execute this statement");
  }
  if (tables_.count(name)) {
    if (if_not_exists) return {};
    return SqlErrf(code::kTableExists, "42S01", "Table '{}' already exists", name);
  }
  bool has_id = false, has_balance = false;
  std::vector<std::string> cols;
  for (const auto& c : columns) {
    if (!KnownColumn(c)) {
      return SqlErrf(code::kNotSupported, "42000",
                     "This server keeps account tables only; column '{}' is not supported", c);
    }
    std::string lower = c;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    if (std::find(cols.begin(), cols.end(), lower) != cols.end()) {
      return SqlErrf(1060, "42S21", "Duplicate column name '{}'", c);
    }
    has_id |= lower == "id";
    has_balance |= lower == "balance";
    cols.push_back(lower);
  }
  if (!has_id || !has_balance) {
    return SqlErr(code::kNotSupported, "42000",
                  "This server keeps account tables only; 'id' and 'balance' are required");
  }
  Table tb;
  tb.name = name;
  tb.uid = NextUid();
  tb.created_ts = clock_.Next();
  ServeRead(tb.created_ts);
  tb.columns = cols;
  tb.comment = comment;
  LogEntry e;
  e.kind = LogEntry::kCreateTable;
  e.table = name;
  e.columns = cols;
  e.ts = tb.created_ts;
  tables_.emplace(name, std::move(tb));
  AppendLog(std::move(e));
  return {};
}

errors::Error Engine::DropTable(const std::string& name, bool if_exists) {
  std::scoped_lock lock(mu_);
  if (!opts_.writable) {
    return SqlErr(code::kReadOnlyServer, "HY000",
                  "The MySQL server is running with the --read-only option so it cannot execute this statement");
  }
  if (!tables_.erase(name)) {
    if (if_exists) return {};
    return SqlErrf(code::kBadTable, "42S02", "Unknown table '{}'", name);
  }
  LogEntry e;
  e.kind = LogEntry::kDropTable;
  e.table = name;
  AppendLog(std::move(e));
  cv_.notify_all();
  return {};
}

errors::Error Engine::CreateIndex(const std::string& index, const std::string& table, const std::string& comment) {
  std::scoped_lock lock(mu_);
  if (!opts_.writable) {
    return SqlErr(code::kReadOnlyServer, "HY000",
                  "The MySQL server is running with the --read-only option so it cannot execute this statement");
  }
  Table* tb = FindTable(table);
  if (!tb) return SqlErrf(code::kNoSuchTable, "42S02", "Table '{}' doesn't exist", table);
  if (std::find(tb->indexes.begin(), tb->indexes.end(), index) != tb->indexes.end()) {
    return SqlErrf(1061, "42000", "Duplicate key name '{}'", index);
  }
  tb->indexes.push_back(index);
  tb->index_comments[index] = comment;
  return {};
}

std::vector<Engine::TableInfo> Engine::Tables() {
  std::scoped_lock lock(mu_);
  std::vector<TableInfo> out;
  for (const auto& [name, tb] : tables_) {
    TableInfo t{name, tb.comment, {{"PRIMARY", ""}}};
    for (const std::string& index : tb.indexes) {
      auto c = tb.index_comments.find(index);
      t.indexes.emplace_back(index, c == tb.index_comments.end() ? "" : c->second);
    }
    out.push_back(std::move(t));
  }
  return out;
}

std::vector<std::string> Engine::TableNames() {
  std::scoped_lock lock(mu_);
  std::vector<std::string> out;
  for (const auto& [name, tb] : tables_) out.push_back(name);
  return out;
}

std::optional<std::vector<std::string>> Engine::TableColumns(const std::string& name) {
  std::scoped_lock lock(mu_);
  Table* tb = FindTable(name);
  if (!tb) return std::nullopt;
  return tb->columns;
}

bool Engine::TableExists(const std::string& name) {
  std::scoped_lock lock(mu_);
  return tables_.count(name) > 0;
}

void Engine::Purge() {
  std::scoped_lock lock(mu_);
  int64_t target = clock_.Now() - FromMillis(opts_.history_ms);
  for (const auto& [id, t] : trxs_) {
    if (t->snapshot) target = std::min(target, *t->snapshot);
    if (t->read_view) target = std::min(target, *t->read_view);
  }
  if (target <= horizon_) return;
  horizon_ = target;
  for (auto& [name, tb] : tables_) {
    for (auto& [id, vs] : tb.rows) {
      // Keep the newest version at or below the horizon: reads at the horizon still need it.
      auto it = std::upper_bound(vs.begin(), vs.end(), horizon_,
                                 [](int64_t x, const Version& y) { return x < y.ts; });
      if (it != vs.begin()) vs.erase(vs.begin(), it - 1);
    }
  }
}

void Engine::Evict() {
  std::scoped_lock lock(mu_);
  evicted_ += commit_cache_;
  commit_cache_ = 0;
}

void Engine::Heartbeat(int64_t ts) {
  std::scoped_lock lock(mu_);
  clock_.Observe(ts);
  heartbeat_ = std::max(heartbeat_, ts);
}

std::vector<std::string> Engine::StatusNames() const {
  return {"Applied_index", "Innodb_evicted_map_size", "Innodb_prepared_map_size",
          "Innodb_purge_trx_id_age", "Innodb_commit_cache_size", "Innodb_heartbeat_seq",
          "Innodb_purge_horizon"};
}

std::optional<uint64_t> Engine::Status(const std::string& name) {
  std::scoped_lock lock(mu_);
  auto is = [&](const char* n) { return sql::EqualsNoCase(name, n); };
  if (is("Applied_index")) return opts_.log ? opts_.log->LastIndex() : applied_index_;
  if (is("Innodb_evicted_map_size")) return evicted_;
  if (is("Innodb_commit_cache_size")) return commit_cache_;
  if (is("Innodb_prepared_map_size")) {
    uint64_t n = 0;
    for (const auto& [id, t] : trxs_) n += t->state == TrxState::kPrepared;
    return n;
  }
  if (is("Innodb_purge_trx_id_age")) {
    if (horizon_ <= 0) return 0;
    const int64_t age = ToMillis(clock_.Now() - horizon_);
    return age > 0 ? static_cast<uint64_t>(age) : 0;
  }
  if (is("Innodb_heartbeat_seq")) return static_cast<uint64_t>(std::max<int64_t>(heartbeat_, 0));
  if (is("Innodb_purge_horizon")) return static_cast<uint64_t>(std::max<int64_t>(horizon_, 0));
  return std::nullopt;
}

void Engine::ApplyEntry(const LogEntry& e) {
  Lock lk(mu_);
  switch (e.kind) {
    case LogEntry::kCreateTable: {
      Table tb;
      tb.name = e.table;
      tb.uid = NextUid();
      tb.created_ts = e.ts;
      tb.columns = e.columns;
      tables_.erase(e.table);
      tables_.emplace(e.table, std::move(tb));
      clock_.Observe(e.ts);
      break;
    }
    case LogEntry::kDropTable:
      tables_.erase(e.table);
      break;
    case LogEntry::kCommit: {
      Trx t;
      for (const auto& w : e.writes) {
        Table* tb = FindTable(w.table);
        if (!tb) continue;
        t.writes[RowKey{tb->uid, w.id}] = Write{w.table, {w.id, w.balance, w.version, w.modified}};
      }
      InstallCommit(lk, t, e.ts, false);
      break;
    }
    case LogEntry::kPrepare: {
      if (xids_.count(e.xid)) break;
      auto t = std::make_unique<Trx>();
      t->id = next_trx_++;
      t->xa = true;
      t->xid = e.xid;
      t->state = TrxState::kPrepared;
      t->min_commit = e.min_commit;
      for (const auto& w : e.writes) {
        Table* tb = FindTable(w.table);
        if (!tb) continue;
        RowKey k{tb->uid, w.id};
        LockEntry& le = locks_[k];
        if (le.owner == 0) le.owner = t->id;
        t->locks.insert(k);
        t->writes[k] = Write{w.table, {w.id, w.balance, w.version, w.modified}};
      }
      xids_[e.xid] = t->id;
      trxs_.emplace(t->id, std::move(t));
      break;
    }
    case LogEntry::kCommitPrepared: {
      auto it = xids_.find(e.xid);
      if (it == xids_.end()) break;  // its prepare was never applied
      Trx* t = FindTrx(it->second);
      if (t) {
        TrxId id = t->id;
        InstallCommit(lk, *t, e.ts, true);
        EndTrx(id);
      }
      xids_.erase(e.xid);
      break;
    }
    case LogEntry::kRollbackPrepared: {
      auto it = xids_.find(e.xid);
      if (it == xids_.end()) break;
      if (Trx* t = FindTrx(it->second)) {
        TrxId id = t->id;
        t->writes.clear();
        ReleaseLocks(*t);
        EndTrx(id);
      }
      xids_.erase(e.xid);
      break;
    }
  }
  // Prepared branches are held here as in the primary, so reads wait on them; the entry's mark
  // is then safe as it stands.
  safe_read_ts_ = std::max(safe_read_ts_, e.served);
  applied_index_ = std::max(applied_index_, e.index);
  cv_.notify_all();
}

void Engine::ApplyCommits(const std::vector<std::pair<int64_t, std::vector<LogWrite>>>& commits,
                          uint64_t index, int64_t safe_ts) {
  Lock lk(mu_);
  for (const auto& [ts, writes] : commits) {
    Trx t;
    for (const auto& w : writes) {
      Table* tb = FindTable(w.table);
      if (!tb) continue;
      t.writes[RowKey{tb->uid, w.id}] = Write{w.table, {w.id, w.balance, w.version, w.modified}};
    }
    InstallCommit(lk, t, ts, false);
  }
  safe_read_ts_ = safe_ts;
  applied_index_ = std::max(applied_index_, index);
  cv_.notify_all();
}

uint64_t Engine::AppliedIndex() {
  std::scoped_lock lock(mu_);
  return applied_index_;
}

bool Engine::WaitApplied(uint64_t index, std::chrono::milliseconds timeout,
                         const std::function<bool()>& alive) {
  Lock lk(mu_);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  WaitCtl w;
  w.alive = alive;
  while (applied_index_ < index) {
    if (!WaitUntil(lk, deadline, w)) return false;
  }
  return true;
}

}  // namespace dbsim

namespace dbsim {

size_t Engine::ForgetRecent() {
  Lock lk(mu_);
  if (!F().Enabled(Fault::kForgetCommits)) return 0;
  const auto cutoff = std::chrono::steady_clock::now() - opts_.forget_window;
  size_t forgotten = 0;
  // Newest first, so that each row loses the newest of its versions: a whole suffix of the
  // commit order goes, never a commit without the later ones that built on it.
  while (!recent_.empty() && recent_.back().at >= cutoff) {
    const RecentCommit& c = recent_.back();
    for (const RowKey& k : c.rows) {
      for (auto& [name, tb] : tables_) {
        if (tb.uid != k.table_uid) continue;
        auto row = tb.rows.find(k.id);
        if (row == tb.rows.end()) break;
        auto& vs = row->second;
        for (auto v = vs.rbegin(); v != vs.rend(); ++v) {
          if (v->ts == c.ts) {
            vs.erase(std::next(v).base());
            break;
          }
        }
        if (vs.empty()) tb.rows.erase(row);
        break;
      }
    }
    recent_.pop_back();
    forgotten++;
  }
  // A branch prepared as recently was not written either.
  std::vector<TrxId> lost;
  for (auto& [id, t] : trxs_) {
    if (t->state == TrxState::kPrepared && t->prepared_at >= cutoff) lost.push_back(id);
  }
  for (TrxId id : lost) {
    Trx& t = *trxs_[id];
    t.writes.clear();
    ReleaseLocks(t);
    xids_.erase(t.xid);
    EndTrx(id);
  }
  cv_.notify_all();
  return forgotten;
}

}  // namespace dbsim
