/*
 * Takes entries from the log one at a time on a background thread, waits out each one's random lag
 * and passes it to the target engine. In downstream mode a prepared write set is held until its
 * commit arrives, then waits until no branch of the same global id is still prepared. Entries that
 * release no data still pass their index on, so the target's position keeps moving. The holding
 * maps are used by that thread alone and need no lock.
 */
#include "tools/dbsim/applier.h"

#include <condition_variable>
#include <mutex>

namespace dbsim {

Applier::Applier(Kind kind, ReplicationLog& log, Engine& target, Faults& faults, LagRange lag,
                 uint64_t seed)
    : kind_(kind), log_(log), target_(target), faults_(faults), lag_(lag), rng_(seed),
      reader_(log.Register()) {}

Applier::~Applier() {
  if (thread_.joinable()) {
    thread_.request_stop();
    // Wakes a reader blocked in Next, so that the join need not sit out its timeout.
    log_.WakeAll();
    thread_.join();
  }
}

void Applier::Start() {
  thread_ = std::jthread([this](std::stop_token st) { Loop(st); });
}

bool Applier::WaitDue(const LogEntry& e, std::stop_token& stop) {
  std::uniform_int_distribution<int64_t> d(lag_.min_ms, lag_.max_ms);
  auto due = e.appended + std::chrono::milliseconds(d(rng_));
  // Entries apply in log order: one never overtakes the one before it.
  if (due < last_due_) due = last_due_;
  last_due_ = due;
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  // The predicate is constantly false, so only the due time or a stop request ends the wait.
  cv.wait_until(lock, stop, due, [] { return false; });
  return !stop.stop_requested();
}

void Applier::Loop(std::stop_token stop) {
  uint64_t applied = 0;
  while (!stop.stop_requested()) {
    auto e = log_.Next(reader_, applied, std::chrono::milliseconds(200), stop);
    if (!e) continue;
    if (!WaitDue(*e, stop)) return;
    if (kind_ == Kind::kReplica) {
      ApplyReplica(*e);
    } else {
      ApplyDownstream(*e);
    }
    applied = e->index;
  }
}

void Applier::ApplyReplica(const LogEntry& e) {
  const bool data = e.kind == LogEntry::kPrepare || e.kind == LogEntry::kCommit;
  if (data && faults_.Strike(Fault::kReplicaSkip)) {
    target_.ApplyCommits({}, e.index, e.served);  // the position moves on; the entry's effect is lost
    return;
  }
  target_.ApplyEntry(e);
}

void Applier::ApplyDownstream(const LogEntry& e) {
  using Commits = std::vector<std::pair<int64_t, std::vector<LogWrite>>>;
  auto drop_one = [&](std::vector<LogWrite>& writes) {
    if (!writes.empty() && faults_.Strike(Fault::kCdcLoss)) {
      writes.erase(writes.begin() + static_cast<long>(faults_.Pick(writes.size())));
    }
  };
  auto sibling_prepared = [&](const sql::Xid& x) {
    for (const auto& [xid, w] : prepared_) {
      if (xid.gtrid == x.gtrid && xid.format_id == x.format_id) return true;
    }
    return false;
  };
  // Held branches are invisible here, so reads must stay below every timestamp they may commit
  // at: above the mark of their prepare (their commit timestamp is drawn after it), or the
  // commit timestamp already logged.
  auto safe = [&] {
    // With served at 100, a held prepare marked 80 and a waiting commit at 70, the result is 69.
    int64_t s = e.served;
    for (const auto& [xid, mark] : prepared_served_) s = std::min(s, mark);
    for (const auto& [key, commits] : waiting_) {
      for (const auto& [ts, writes] : commits) s = std::min(s, ts - 1);
    }
    return s;
  };
  // Callers remove x from prepared_ first, so only its siblings can hold the group back. A
  // rollback of the last prepared branch therefore releases those already committed.
  auto flush = [&](const sql::Xid& x) {
    auto key = std::make_pair(x.gtrid, x.format_id);
    auto it = waiting_.find(key);
    if (it == waiting_.end() || sibling_prepared(x)) {
      target_.ApplyCommits({}, e.index, safe());
      return;
    }
    Commits commits = std::move(it->second);
    // Erased before safe() runs, or the commits being applied would still hold the read mark below
    // themselves.
    waiting_.erase(it);
    for (auto& [ts, writes] : commits) drop_one(writes);
    target_.ApplyCommits(commits, e.index, safe());
  };
  switch (e.kind) {
    case LogEntry::kCreateTable:
    case LogEntry::kDropTable:
      target_.ApplyEntry(e);
      return;
    case LogEntry::kCommit: {
      std::vector<LogWrite> writes = e.writes;
      drop_one(writes);
      target_.ApplyCommits({{e.ts, std::move(writes)}}, e.index, safe());
      return;
    }
    case LogEntry::kPrepare:
      prepared_[e.xid] = e.writes;
      prepared_served_[e.xid] = e.served;
      target_.ApplyCommits({}, e.index, safe());
      return;
    case LogEntry::kCommitPrepared: {
      auto it = prepared_.find(e.xid);
      // A commit whose prepare is not held adds no writes, but flush still advances the position.
      if (it != prepared_.end()) {
        waiting_[{e.xid.gtrid, e.xid.format_id}].emplace_back(e.ts, std::move(it->second));
        prepared_.erase(it);
      }
      prepared_served_.erase(e.xid);
      flush(e.xid);
      return;
    }
    case LogEntry::kRollbackPrepared:
      prepared_.erase(e.xid);
      prepared_served_.erase(e.xid);
      flush(e.xid);
      return;
  }
}

}  // namespace dbsim
