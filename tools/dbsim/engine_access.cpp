// Row access of the engine: consistent and locking reads, updates and inserts, row locks with
// FIFO queues, deadlock detection, and the waits on locks and on prepared writes.
#include <algorithm>
#include <ctime>
#include <limits>

#include "tools/dbsim/engine.h"
#include "tools/dbsim/sql_error.h"

namespace dbsim {
namespace {

constexpr auto kWaitSlice = std::chrono::milliseconds(100);

int PartitionOf(int64_t id, int n) { return static_cast<int>(((id % n) + n) % n); }

errors::Error ReadOnlyServer() {
  return SqlErr(code::kReadOnlyServer, "HY000",
                "The MySQL server is running with the --read-only option so it cannot execute this statement");
}

errors::Error NoTable(const std::string& name) {
  return SqlErrf(code::kNoSuchTable, "42S02", "Table '{}' doesn't exist", name);
}

bool AddChecked(int64_t a, int64_t b, int64_t* out) { return !__builtin_add_overflow(a, b, out); }

}  // namespace

bool Engine::WaitUntil(Lock& lk, std::chrono::steady_clock::time_point deadline, const WaitCtl& w) {
  if (stopping_) return false;
  const auto now = std::chrono::steady_clock::now();
  if (now >= deadline) return false;
  if (w.alive && !w.alive()) return false;
  cv_.wait_until(lk, std::min(deadline, now + kWaitSlice));
  return true;
}

errors::Error Engine::WaitError(const char* what, std::chrono::steady_clock::time_point deadline,
                                const WaitCtl&) {
  if (stopping_) return SqlErr(1053, "08S01", "Server shutdown in progress");
  if (std::chrono::steady_clock::now() >= deadline) {
    return SqlErrf(code::kLockWaitTimeout, "HY000",
                   "Lock wait timeout exceeded; try restarting transaction ({})", what);
  }
  return SqlErr(1317, "70100", "Query execution was interrupted");
}

bool Engine::WouldDeadlock(TrxId me, const RowKey& key) {
  std::set<TrxId> seen;
  RowKey k = key;
  for (;;) {
    auto it = locks_.find(k);
    if (it == locks_.end()) return false;
    const TrxId owner = it->second.owner;
    if (owner == 0) return false;
    if (owner == me) return true;
    if (!seen.insert(owner).second) return false;  // a cycle that does not pass through me
    Trx* o = FindTrx(owner);
    if (!o || !o->waiting_for) return false;
    k = *o->waiting_for;
  }
}

errors::Error Engine::AcquireLock(Lock& lk, Trx& t, RowKey key, const WaitCtl& w) {
  {
    LockEntry& e = locks_[key];
    if (e.owner == t.id) return {};
    if (e.owner == 0 && e.waiters.empty()) {
      e.owner = t.id;
      t.locks.insert(key);
      return {};
    }
  }
  if (WouldDeadlock(t.id, key)) {
    AbortForDeadlock(t);
    return SqlErr(code::kDeadlock, "40001",
                  "Deadlock found when trying to get lock; try restarting transaction");
  }
  locks_[key].waiters.push_back(t.id);
  t.waiting_for = key;
  const auto deadline = std::chrono::steady_clock::now() + w.lock_timeout;
  for (;;) {
    LockEntry& e = locks_[key];  // stays in the map while this transaction is queued on it
    if (e.owner == 0 && !e.waiters.empty() && e.waiters.front() == t.id) {
      e.waiters.erase(e.waiters.begin());
      e.owner = t.id;
      t.locks.insert(key);
      t.waiting_for.reset();
      return {};
    }
    if (!WaitUntil(lk, deadline, w)) {
      LockEntry& q = locks_[key];
      q.waiters.erase(std::remove(q.waiters.begin(), q.waiters.end(), t.id), q.waiters.end());
      if (q.owner == 0 && q.waiters.empty()) locks_.erase(key);
      t.waiting_for.reset();
      cv_.notify_all();  // the next in line may be free to go now
      return WaitError("row lock", deadline, w);
    }
  }
}

const Engine::Trx* Engine::BlockingPrepared(const RowKey& key, int64_t ts, TrxId reader) {
  auto it = locks_.find(key);
  if (it == locks_.end() || it->second.owner == 0 || it->second.owner == reader) return nullptr;
  const Trx* o = FindTrx(it->second.owner);
  if (!o || o->state != TrxState::kPrepared || !o->writes.count(key)) return nullptr;
  if (o->min_commit && *o->min_commit > ts) return nullptr;  // commits above the read: invisible
  return o;
}

std::optional<RowImage> Engine::VisibleAt(const Table&, int64_t id, const std::vector<Version>& vs,
                                          int64_t ts, bool torn) {
  auto it = std::upper_bound(vs.begin(), vs.end(), ts,
                             [](int64_t x, const Version& y) { return x < y.ts; });
  if (it == vs.begin()) return std::nullopt;
  --it;
  if (torn && it != vs.begin()) --it;
  return RowImage{id, it->balance, it->version, it->modified};
}

std::optional<RowImage> Engine::Newest(const Table& tb, int64_t id, Trx& t) {
  auto w = t.writes.find(RowKey{tb.uid, id});
  if (w != t.writes.end()) return w->second.image;
  auto it = tb.rows.find(id);
  if (it == tb.rows.end() || it->second.empty()) return std::nullopt;
  const Version& v = it->second.back();
  return RowImage{id, v.balance, v.version, v.modified};
}

errors::Result<std::vector<RowImage>> Engine::Read(TrxId trx, const ReadRequest& want,
                                                   const WaitCtl& w) {
  Lock lk(mu_);
  auto tr = LiveTrx(trx);
  if (!tr) return errors::Fail(tr.error());
  Trx& t = **tr;
  const int n = opts_.partitions;
  std::set<int> parts;
  if (want.partition) {
    parts.insert(*want.partition);
    if (F().Strike(Fault::kPartitionLeak)) parts.insert((*want.partition + 1) % n);
  }
  auto in_scope = [&](int64_t id) {
    if (want.id && *want.id != id) return false;
    if (!want.ids.empty() && std::find(want.ids.begin(), want.ids.end(), id) == want.ids.end()) return false;
    if (want.mod && id % want.mod->first != want.mod->second) return false;
    return parts.empty() || parts.count(PartitionOf(id, n)) > 0;
  };

  if (want.locking) {
    Table* tb = FindTable(want.table);
    if (!tb) return errors::Fail(NoTable(want.table));
    const uint64_t uid = tb->uid;
    std::vector<int64_t> ids;
    if (want.id) {
      ids.push_back(*want.id);
    } else if (!want.ids.empty()) {
      // In id order, as InnoDB takes an IN list's rows: two such reads never wait on each other.
      ids = want.ids;
      std::sort(ids.begin(), ids.end());
      ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    } else {
      for (const auto& [id, vs] : tb->rows) {
        if (!vs.empty()) ids.push_back(id);
      }
    }
    std::vector<RowImage> out;
    for (int64_t id : ids) {
      if (!in_scope(id)) continue;
      if (auto e = AcquireLock(lk, t, RowKey{uid, id}, w)) return errors::Fail(e);
      tb = FindTable(want.table);
      if (!tb || tb->uid != uid) return errors::Fail(NoTable(want.table));
      if (auto img = Newest(*tb, id, t)) out.push_back(*img);
    }
    return out;
  }

  bool flashback = false;
  int64_t ts;
  if (want.as_of) {
    auto moment = FlashbackMoment(*want.as_of);
    if (!moment) {
      return errors::Fail(SqlErrf(1525, "HY000", "Incorrect TIMESTAMP value: '{}'", *want.as_of));
    }
    ts = std::min(*moment, clock_.Now());  // a moment not yet over reads the newest state
    ServeRead(ts);
    flashback = true;
  } else {
    ts = ReadTs(t);
  }
  const auto deadline = std::chrono::steady_clock::now() + opts_.prepared_wait_timeout;
  for (;;) {
    Table* tb = FindTable(want.table);
    if (!tb) return errors::Fail(NoTable(want.table));
    if (ts < horizon_ && !F().Strike(Fault::kNoSnapshotTooOld)) {
      // Flashback callers look for the text; Connector/C turns server errors numbered
      // 5000-5999 into a client error and drops the text, so flashback answers with 1105.
      return errors::Fail(SqlErrf(flashback ? code::kUnknownError : code::kSnapshotTooOld, "HY000",
                                  "Snapshot too old: the read at {} is below the purge horizon {}",
                                  ts, horizon_));
    }
    if (ts < tb->created_ts) {
      if (flashback) {
        return errors::Fail(SqlErr(code::kTableDefChanged, "HY000",
                                   "Flashback failed: The definition of the table required by the flashback query has changed"));
      }
      return errors::Fail(SqlErr(code::kTableDefChanged, "HY000",
                                 "Table definition has changed, please retry transaction"));
    }
    const uint64_t uid = tb->uid;
    // A prepared write that may still commit at or below the read timestamp decides what the
    // read must see: wait for it.
    bool blocked = false;
    if (!F().Strike(Fault::kTornSnapshot)) {
      auto lo = locks_.lower_bound(RowKey{uid, std::numeric_limits<int64_t>::min()});
      for (auto it = lo; it != locks_.end() && it->first.table_uid == uid; ++it) {
        if (!in_scope(it->first.id)) continue;
        if (BlockingPrepared(it->first, ts, t.id)) {
          blocked = true;
          break;
        }
      }
    }
    if (blocked) {
      if (!WaitUntil(lk, deadline, w)) {
        return errors::Fail(WaitError("prepared write", deadline, w));
      }
      continue;
    }
    std::vector<RowImage> out;
    std::map<int64_t, RowImage> own;
    for (const auto& [k, wr] : t.writes) {
      if (k.table_uid == uid && in_scope(k.id)) own[k.id] = wr.image;
    }
    for (const auto& [id, vs] : tb->rows) {
      if (!in_scope(id) || own.count(id)) continue;
      if (auto img = VisibleAt(*tb, id, vs, ts, false)) out.push_back(*img);
    }
    for (const auto& [id, img] : own) out.push_back(img);
    if (flashback && !out.empty() && F().Strike(Fault::kFlashbackTorn)) {
      // One row shows the version before the one the moment calls for.
      const size_t i = F().Pick(out.size());
      const auto& vs = tb->rows[out[i].id];
      if (auto img = VisibleAt(*tb, out[i].id, vs, ts, true)) out[i] = *img;
    }
    std::sort(out.begin(), out.end(), [](const RowImage& a, const RowImage& b) { return a.id < b.id; });
    return out;
  }
}

errors::Result<std::pair<Engine::Trx*, Engine::Table*>> Engine::WriterOn(TrxId trx, const std::string& table) {
  if (!opts_.writable) return errors::Fail(ReadOnlyServer());
  auto tr = LiveTrx(trx);
  if (!tr) return errors::Fail(tr.error());
  if ((*tr)->read_only) {
    return errors::Fail(SqlErr(code::kReadOnlyTrx, "25006", "Cannot execute statement in a READ ONLY transaction."));
  }
  Table* tb = FindTable(table);
  if (!tb) return errors::Fail(NoTable(table));
  return std::pair{*tr, tb};
}

errors::Result<uint64_t> Engine::Update(TrxId trx, const std::string& table, int64_t id,
                                        const std::vector<Assign>& sets, const WaitCtl& w) {
  Lock lk(mu_);
  auto target = WriterOn(trx, table);
  if (!target) return errors::Fail(target.error());
  Trx& t = *target->first;
  Table* tb = target->second;
  for (const Assign& a : sets) {
    if (std::find(tb->columns.begin(), tb->columns.end(), a.column) == tb->columns.end()) {
      return errors::Fail(SqlErrf(code::kBadField, "42S22", "Unknown column '{}' in 'field list'", a.column));
    }
    if (a.column == "id") {
      return errors::Fail(SqlErr(code::kNotSupported, "42000", "Changing 'id' is not supported"));
    }
  }
  const uint64_t uid = tb->uid;
  if (auto e = AcquireLock(lk, t, RowKey{uid, id}, w)) return errors::Fail(e);
  tb = FindTable(table);
  if (!tb || tb->uid != uid) return errors::Fail(NoTable(table));
  auto cur = Newest(*tb, id, t);
  if (!cur) return uint64_t{0};
  RowImage img = *cur;
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  for (const Assign& a : sets) {
    int64_t* field = a.column == "balance" ? &img.balance : a.column == "version" ? &img.version : &img.modified;
    switch (a.kind) {
      case Assign::kAdd:
        if (!AddChecked(*field, a.value, field)) {
          return errors::Fail(SqlErrf(1690, "22003", "BIGINT value is out of range in '{}'", a.column));
        }
        break;
      case Assign::kSet: *field = a.value; break;
      case Assign::kNow: *field = now; break;
    }
  }
  // gmt_modified follows every change (ON UPDATE NOW()) unless the statement set it.
  bool sets_modified = std::any_of(sets.begin(), sets.end(), [](const Assign& a) { return a.column == "gmt_modified"; });
  if (!sets_modified) img.modified = now;
  t.writes[RowKey{uid, id}] = Write{table, img};
  return uint64_t{1};
}

errors::Result<uint64_t> Engine::Insert(TrxId trx, const std::string& table,
                                        const std::vector<std::string>& columns,
                                        const std::vector<std::vector<int64_t>>& rows,
                                        const WaitCtl& w) {
  Lock lk(mu_);
  auto target = WriterOn(trx, table);
  if (!target) return errors::Fail(target.error());
  Trx& t = *target->first;
  Table* tb = target->second;
  int id_col = -1, balance_col = -1, version_col = -1, modified_col = -1;
  for (size_t i = 0; i < columns.size(); ++i) {
    const std::string& c = columns[i];
    if (std::find(tb->columns.begin(), tb->columns.end(), c) == tb->columns.end()) {
      return errors::Fail(SqlErrf(code::kBadField, "42S22", "Unknown column '{}' in 'field list'", c));
    }
    int* slot = c == "id" ? &id_col : c == "balance" ? &balance_col : c == "version" ? &version_col : &modified_col;
    if (*slot >= 0) return errors::Fail(SqlErrf(1110, "42000", "Column '{}' specified twice", c));
    *slot = static_cast<int>(i);
  }
  if (id_col < 0) return errors::Fail(SqlErr(1364, "HY000", "Field 'id' doesn't have a default value"));
  if (balance_col < 0) return errors::Fail(SqlErr(1364, "HY000", "Field 'balance' doesn't have a default value"));
  std::set<int64_t> seen;
  for (const auto& r : rows) {
    if (!seen.insert(r[id_col]).second) {
      return errors::Fail(SqlErrf(code::kDupKey, "23000", "Duplicate entry '{}' for key 'PRIMARY'", r[id_col]));
    }
  }
  const uint64_t uid = tb->uid;
  for (const auto& r : rows) {
    if (auto e = AcquireLock(lk, t, RowKey{uid, r[id_col]}, w)) return errors::Fail(e);
  }
  tb = FindTable(table);
  if (!tb || tb->uid != uid) return errors::Fail(NoTable(table));
  for (const auto& r : rows) {
    if (Newest(*tb, r[id_col], t)) {
      return errors::Fail(SqlErrf(code::kDupKey, "23000", "Duplicate entry '{}' for key 'PRIMARY'", r[id_col]));
    }
  }
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  for (const auto& r : rows) {
    RowImage img{r[id_col], r[balance_col], version_col >= 0 ? r[version_col] : 0,
                 modified_col >= 0 ? r[modified_col] : now};
    t.writes[RowKey{uid, img.id}] = Write{table, img};
  }
  return static_cast<uint64_t>(rows.size());
}

}  // namespace dbsim
