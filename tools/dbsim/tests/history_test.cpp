// The scripted history: concurrent XA transfers with driver-chosen timestamps, snapshot reads,
// partition reads, replica and routed reads, the downstream copy, flashback and purge, all
// checked against a model of every committed transfer. With no fault nothing is inconsistent;
// each fault breaks exactly the guarantee its check is there for.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "tools/dbsim/faults.h"
#include "tools/dbsim/tests/client.h"

namespace dbsim::test {
namespace {

using namespace std::chrono_literals;

constexpr int kAccounts = 10;
constexpr int kInitial = 1000;
constexpr auto kRunFor = 2200ms;

// The driver's timestamp source: wall-clock milliseconds above bit 22, steps of 64.
class Tso {
 public:
  int64_t Next() {
    const int64_t phys = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch()).count() << 22;
    int64_t last = clock_.load();
    while (phys > last) {
      if (!clock_.compare_exchange_strong(last, phys)) break;
      last = clock_.load();
    }
    return clock_.fetch_add(64) + 64;
  }

 private:
  std::atomic<int64_t> clock_{0};
};

// Every committed transfer by commit timestamp, per account.
class Model {
 public:
  Model() {
    for (int i = 0; i < kAccounts; ++i) acc_[i] = {{0, kInitial}};
  }
  void Record(int src, int dst, int64_t ts) {
    std::scoped_lock l(mu_);
    acc_[src].push_back({ts, acc_[src].back().second - 1});
    acc_[dst].push_back({ts, acc_[dst].back().second + 1});
  }
  int64_t At(int id, int64_t ts) {
    std::scoped_lock l(mu_);
    const auto& v = acc_[id];
    int64_t bal = v.front().second;
    for (const auto& [t, b] : v) {
      if (t <= ts) bal = b;
    }
    return bal;
  }

 private:
  std::mutex mu_;
  std::map<int, std::vector<std::pair<int64_t, int64_t>>> acc_;
};

class Violations {
 public:
  void Add(const std::string& check, const std::string& detail) {
    std::scoped_lock l(mu_);
    auto& v = by_check_[check];
    if (v.size() < 5) v.push_back(detail);
    ++count_[check];
  }
  std::map<std::string, int> Counts() {
    std::scoped_lock l(mu_);
    return count_;
  }
  std::string Report() {
    std::scoped_lock l(mu_);
    std::string s;
    for (const auto& [check, details] : by_check_) {
      s += check + " x" + std::to_string(count_[check]) + ":\n";
      for (const auto& d : details) s += "    " + d + "\n";
    }
    return s;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::vector<std::string>> by_check_;
  std::map<std::string, int> count_;
};

using Rows = std::map<int64_t, int64_t>;  // id -> balance

Rows ToRows(const QueryResult& r) {
  Rows rows;
  for (size_t i = 0; i < r.rows.size(); ++i) rows[r.Int(i, 0)] = r.Int(i, 1);
  return rows;
}

std::string Show(const Rows& rows) {
  std::string s;
  for (const auto& [id, b] : rows) s += std::to_string(id) + ":" + std::to_string(b) + " ";
  return s;
}

int64_t Sum(const Rows& rows) {
  int64_t s = 0;
  for (const auto& [id, b] : rows) s += b;
  return s;
}

const std::string kReadAll = "/*history*/SELECT id, balance, version FROM accounts ORDER BY balance";

class History {
 public:
  explicit History(const std::string& fault) {
    Options o = TestOptions(true, true);
    o.replica_lag = {20, 40};
    o.downstream_lag = {20, 40};
    o.history_ms = 300;
    o.lock_wait_ms = 2000;
    o.wait_timeout_ms = 3000;
    o.faults = fault;
    srv_ = std::make_unique<TestServer>(o);
  }

  void Run() {
    auto c = srv_->Connect();
    PrepareAccounts(*c, kAccounts, kInitial);
    WaitDownstream(*c);
    start_ = std::time(nullptr);
    const auto until = std::chrono::steady_clock::now() + kRunFor;
    std::vector<std::thread> workers;
    for (int w = 0; w < 3; ++w) workers.emplace_back([=, this] { Transfers(w, until); });
    for (int w = 0; w < 2; ++w) workers.emplace_back([=, this] { SnapshotReads(until); });
    workers.emplace_back([=, this] { PartitionReads(until); });
    workers.emplace_back([=, this] { ReplicaReads(until); });
    workers.emplace_back([=, this] { DownstreamReads(until); });
    for (auto& t : workers) t.join();
    end_ = std::time(nullptr);
    AfterTheRun(*c);
  }

  Violations& violations() { return v_; }

 private:
  static std::string Xid(int64_t ts) { return "'XID_" + std::to_string(ts) + "','0'"; }
  static std::string Add(int id, int delta) {
    return "UPDATE accounts SET balance = balance + " + std::to_string(delta) +
           ", version = version + 1 where id = " + std::to_string(id);
  }

  void Unexpected(const std::string& what, const QueryResult& r) {
    v_.Add("errors", what + ": " + std::to_string(r.err) + " " + r.msg);
  }

  // One move of one unit, XA with snapshot, prepare (sync or async) and commit timestamps.
  void Transfers(int worker, std::chrono::steady_clock::time_point until) {
    auto c = srv_->Connect();
    std::mt19937 rng(1000 + worker);
    int round = 0;
    while (std::chrono::steady_clock::now() < until) {
      const int src = static_cast<int>(rng() % kAccounts);
      int dst = static_cast<int>(rng() % kAccounts);
      if (dst == src) dst = (dst + 1) % kAccounts;
      const bool async = (round++ % 2) == 1;
      const int64_t start = tso_.Next();
      const std::string xid = Xid(start);
      c->Must("XA START " + xid);
      c->Must("SET innodb_snapshot_seq = " + std::to_string(start));
      auto abandon = [&](const QueryResult& r, const char* what) {
        if (r.err != 1213 && r.err != 1205) Unexpected(what, r);
        c->Q("XA END " + xid);
        c->Q("XA ROLLBACK " + xid);
      };
      QueryResult r;
      if (dst < src && !(r = c->Q(Add(dst, 1))).ok()) { abandon(r, "credit"); continue; }
      r = c->Q("SELECT balance, version FROM accounts WHERE id = " + std::to_string(src) + " FOR UPDATE");
      if (!r.ok() || r.rows.empty()) { abandon(r, "locking read"); continue; }
      const int64_t src_version = r.Int(0, 1);
      if (r.Int(0, 0) < 1) { abandon(QueryResult{1213, "", {}, {}, 0}, ""); continue; }
      if (!(r = c->Q(Add(src, -1))).ok()) { abandon(r, "debit"); continue; }
      if (dst > src && !(r = c->Q(Add(dst, 1))).ok()) { abandon(r, "credit"); continue; }
      c->Must("XA END " + xid);
      int64_t commit_ts;
      if (async) {
        c->Must("SET innodb_prepare_seq = " + std::to_string(tso_.Next()));
        r = c->Q("XA PREPARE " + xid);
        if (!r.ok() || r.Int() <= 0) { Unexpected("async prepare", r); c->Q("XA ROLLBACK " + xid); continue; }
        commit_ts = r.Int() + 64;
      } else {
        r = c->Q("XA PREPARE " + xid);
        if (!r.ok()) { Unexpected("prepare", r); c->Q("XA ROLLBACK " + xid); continue; }
        commit_ts = tso_.Next();
      }
      // Recorded while the rows are still locked, as the driver's source of truth is.
      model_.Record(src, dst, commit_ts);
      std::this_thread::sleep_for(1ms);
      c->Must("SET innodb_commit_seq = " + std::to_string(commit_ts));
      r = c->Q("XA COMMIT " + xid);
      if (!r.ok()) {
        v_.Add("model", "commit at " + std::to_string(commit_ts) + " refused: " + r.msg);
        c->Q("XA ROLLBACK " + xid);
        continue;
      }
      if (worker == 0) {
        // Read your own write through the routed replica read.
        QueryResult routed = c->Q("/*history*//*+ZOAK:SLAVE()*/SELECT id, balance, version FROM accounts WHERE id = " +
                                  std::to_string(src));
        if (!routed.ok()) {
          Unexpected("routed read", routed);
        } else if (routed.Int(0, 2) < src_version + 1) {
          v_.Add("routed", "account " + std::to_string(src) + " version " + std::to_string(routed.Int(0, 2)) +
                               " after writing version " + std::to_string(src_version + 1));
        }
      }
    }
  }

  void SnapshotReads(std::chrono::steady_clock::time_point until) {
    auto c = srv_->Connect();
    while (std::chrono::steady_clock::now() < until) {
      const int64_t ts = tso_.Next();
      c->Must("START TRANSACTION READ ONLY ");
      c->Must("SET innodb_snapshot_seq = " + std::to_string(ts));
      std::this_thread::sleep_for(1ms);
      QueryResult r = c->Q(kReadAll);
      c->Must("ROLLBACK");
      if (!r.ok()) { Unexpected("snapshot read", r); continue; }
      Rows rows = ToRows(r);
      if (Sum(rows) != kAccounts * kInitial) v_.Add("total", "at " + std::to_string(ts) + ": " + Show(rows));
      std::scoped_lock l(mu_);
      reads_.push_back({ts, rows});
    }
  }

  void PartitionReads(std::chrono::steady_clock::time_point until) {
    auto c = srv_->Connect();
    while (std::chrono::steady_clock::now() < until) {
      const int64_t ts = tso_.Next();
      c->Must("START TRANSACTION READ ONLY ");
      c->Must("SET innodb_snapshot_seq = " + std::to_string(ts));
      std::multiset<int64_t> ids;
      int64_t sum = 0;
      for (int p = 0; p < 4; ++p) {
        c->Must("SET PARTITION_HINT = 'p" + std::to_string(p) + "'");
        QueryResult r = c->Q(kReadAll);
        if (!r.ok()) { Unexpected("partition read", r); break; }
        for (size_t i = 0; i < r.rows.size(); ++i) {
          ids.insert(r.Int(i, 0));
          sum += r.Int(i, 1);
        }
      }
      c->Must("SET PARTITION_HINT = ''");
      c->Must("ROLLBACK");
      if (ids.size() != kAccounts || std::set<int64_t>(ids.begin(), ids.end()).size() != kAccounts ||
          sum != kAccounts * kInitial) {
        v_.Add("partition", std::to_string(ids.size()) + " rows, sum " + std::to_string(sum));
      }
      std::this_thread::sleep_for(5ms);
    }
  }

  // The replica read check: one snapshot on both sides, the replica brought to the primary's
  // log position first; the two must agree exactly.
  void ReplicaReads(std::chrono::steady_clock::time_point until) {
    auto p = srv_->Connect();
    auto r = Client::Connect(srv_->replica_port());
    while (std::chrono::steady_clock::now() < until) {
      const std::string ts = std::to_string(tso_.Next());
      p->Must("START TRANSACTION READ ONLY");
      p->Must("SET innodb_snapshot_seq = " + ts);
      r->Must("START TRANSACTION READ ONLY");
      r->Must("SET innodb_snapshot_seq = " + ts);
      const int64_t lsn = p->Must("SHOW GLOBAL STATUS LIKE 'Applied_index'").Int(0, 1);
      QueryResult wait = r->Q("SET read_lsn = " + std::to_string(lsn));
      QueryResult a = p->Q(kReadAll);
      QueryResult b = r->Q(kReadAll);
      p->Must("ROLLBACK");
      r->Must("ROLLBACK");
      if (!wait.ok() || !a.ok() || !b.ok()) {
        Unexpected("replica read", !wait.ok() ? wait : !a.ok() ? a : b);
        continue;
      }
      if (ToRows(a) != ToRows(b)) {
        v_.Add("replica", "at " + ts + " master " + Show(ToRows(a)) + " slave " + Show(ToRows(b)));
      }
      std::this_thread::sleep_for(5ms);
    }
  }

  void DownstreamReads(std::chrono::steady_clock::time_point until) {
    auto d = Client::Connect(srv_->downstream_port());
    while (std::chrono::steady_clock::now() < until) {
      QueryResult r = d->Q(kReadAll);
      if (!r.ok()) { Unexpected("downstream read", r); continue; }
      Rows rows = ToRows(r);
      if (rows.size() != kAccounts || Sum(rows) != kAccounts * kInitial) v_.Add("cdc", Show(rows));
      std::this_thread::sleep_for(30ms);
    }
  }

  void WaitDownstream(Client& p) {
    auto d = Client::Connect(srv_->downstream_port());
    const int64_t lsn = p.Must("SHOW GLOBAL STATUS LIKE 'Applied_index'").Int(0, 1);
    for (int i = 0; i < 200; ++i) {
      if (d->Must("SHOW GLOBAL STATUS LIKE 'Applied_index'").Int(0, 1) >= lsn) return;
      std::this_thread::sleep_for(10ms);
    }
  }

  Rows ReadAt(Client& c, int64_t ts, QueryResult* out = nullptr) {
    c.Must("START TRANSACTION READ ONLY ");
    c.Must("SET innodb_snapshot_seq = " + std::to_string(ts));
    QueryResult r = c.Q(kReadAll);
    c.Must("ROLLBACK");
    if (out) *out = r;
    return ToRows(r);
  }

  static int64_t EndOfLocalSecond(std::time_t t) {
    return ((static_cast<int64_t>(t) * 1000 + 999) << 22) | ((int64_t{1} << 22) - 1);
  }

  static std::string LocalTime(std::time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
  }

  void AfterTheRun(Client& c) {
    // Every read must show exactly the transfers committed at or below its snapshot, and
    // reading the same snapshot again must give the same answer.
    int reread = 0;
    for (const auto& [ts, rows] : reads_) {
      Rows want;
      for (int i = 0; i < kAccounts; ++i) want[i] = model_.At(i, ts);
      if (rows != want) v_.Add("model", "at " + std::to_string(ts) + " read " + Show(rows) + " model " + Show(want));
      if (reread++ % 3 == 0) {
        Rows again = ReadAt(c, ts);
        if (again != rows) v_.Add("repeatable", "at " + std::to_string(ts) + " first " + Show(rows) + " again " + Show(again));
      }
    }
    const int64_t now = tso_.Next();
    Rows final_rows = ReadAt(c, now);
    Rows want;
    for (int i = 0; i < kAccounts; ++i) want[i] = model_.At(i, now);
    if (final_rows != want) v_.Add("model", "final " + Show(final_rows) + " model " + Show(want));

    // The replica and the downstream end up equal to the primary.
    const int64_t lsn = c.Must("SHOW GLOBAL STATUS LIKE 'Applied_index'").Int(0, 1);
    auto r = Client::Connect(srv_->replica_port());
    QueryResult wait = r->Q("SET read_lsn = " + std::to_string(lsn));
    if (!wait.ok()) Unexpected("final read_lsn", wait);
    if (ToRows(r->Must(kReadAll)) != final_rows) v_.Add("replica", "final " + Show(ToRows(r->Must(kReadAll))));
    WaitDownstream(c);
    auto d = Client::Connect(srv_->downstream_port());
    if (ToRows(d->Must(kReadAll)) != final_rows) v_.Add("cdc", "final " + Show(ToRows(d->Must(kReadAll))));

    // Flashback to every whole second of the run.
    for (std::time_t t = start_; t < end_; ++t) {
      QueryResult fb = c.Q("/*history*/SELECT id, balance, version FROM accounts as of timestamp '" +
                           LocalTime(t) + "'  ORDER BY balance");
      if (!fb.ok()) { Unexpected("flashback", fb); continue; }
      Rows w;
      for (int i = 0; i < kAccounts; ++i) w[i] = model_.At(i, EndOfLocalSecond(t));
      if (ToRows(fb) != w) v_.Add("flashback", LocalTime(t) + " read " + Show(ToRows(fb)) + " model " + Show(w));
    }

    // Purge past the first read: reading there again must be refused.
    std::this_thread::sleep_for(350ms);
    c.Must("SET GLOBAL innodb_purge_run_now = ON");
    if (!reads_.empty()) {
      QueryResult old;
      Rows rows = ReadAt(c, reads_.front().first, &old);
      if (old.ok()) v_.Add("purge", "a read below the horizon succeeded: " + Show(rows));
    }
  }

  std::unique_ptr<TestServer> srv_;
  Tso tso_;
  Model model_;
  Violations v_;
  std::mutex mu_;
  std::vector<std::pair<int64_t, Rows>> reads_;
  std::time_t start_ = 0, end_ = 0;
};

TEST(History, NoFaultNoInconsistency) {
  History h("");
  h.Run();
  EXPECT_TRUE(h.violations().Counts().empty()) << h.violations().Report();
}

// The check that exists for each fault's guarantee.
std::string CheckFor(Fault f) {
  switch (f) {
    case Fault::kLostWrite: return "model";
    case Fault::kTornSnapshot: return "model";
    case Fault::kIgnoreCommitTs: return "model";
    case Fault::kIgnoreSnapshotTs: return "model";
    case Fault::kMinCommitTooLow: return "repeatable";
    case Fault::kStaleReplica: return "replica";
    case Fault::kStaleRoutedRead: return "routed";
    case Fault::kReplicaSkip: return "replica";
    case Fault::kCdcLoss: return "cdc";
    case Fault::kPartitionLeak: return "partition";
    case Fault::kFlashbackTorn: return "flashback";
    case Fault::kNoSnapshotTooOld: return "purge";
    case Fault::kForgetCommits: return "";  // shows only through a crash, which this history has none of
  }
  return "?";
}

std::vector<FaultInfo> FaultsThisHistoryShows() {
  std::vector<FaultInfo> out;
  for (const FaultInfo& f : AllFaults()) {
    if (!CheckFor(f.fault).empty()) out.push_back(f);
  }
  return out;
}

class HistoryWithFault : public ::testing::TestWithParam<FaultInfo> {};

TEST_P(HistoryWithFault, ShowsTheBrokenGuarantee) {
  const FaultInfo& f = GetParam();
  History h(std::string(f.name));
  h.Run();
  auto counts = h.violations().Counts();
  EXPECT_GT(counts[CheckFor(f.fault)], 0) << f.name << " went unnoticed:\n" << h.violations().Report();
}

INSTANTIATE_TEST_SUITE_P(EveryFault, HistoryWithFault, ::testing::ValuesIn(FaultsThisHistoryShows()),
                         [](const ::testing::TestParamInfo<FaultInfo>& i) {
                           std::string n(i.param.name);
                           for (char& ch : n) {
                             if (ch == '-') ch = '_';
                           }
                           return n;
                         });

}  // namespace
}  // namespace dbsim::test
