// Partitions, status counters and switches on the primary; the replica's log positions, routed
// reads and the downstream copy.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <set>
#include <thread>

#include "tools/dbsim/tests/client.h"

namespace dbsim::test {
namespace {

using namespace std::chrono_literals;

// Builds a relative change that also bumps the row's version, so the version counts the updates
// applied and a stale read is visible even when balances alone would not show it.
std::string Add(int id, int delta) {
  return "UPDATE accounts SET balance = balance + " + std::to_string(delta) +
         ", version = version + 1 where id = " + std::to_string(id);
}

// Sorting makes the comparison independent of row order, and duplicates are kept so that a row
// returned twice is noticed.
std::vector<int64_t> Ids(const QueryResult& r) {
  std::vector<int64_t> ids;
  for (size_t i = 0; i < r.rows.size(); ++i) ids.push_back(r.Int(i, 0));
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Walks the four partitions one by one, where a row belongs to partition id % 4, so p1 holds 1, 5
// and 9 of the ten accounts.
TEST(Partitions, HintRestrictsReadsToOnePartition) {
  TestServer srv(TestOptions());
  auto c = srv.Connect();
  PrepareAccounts(*c, 10, 100);
  const std::string read = "/*trace*/SELECT id, balance, version FROM accounts ORDER BY balance";
  std::multiset<int64_t> all;
  for (int p = 0; p < 4; ++p) {
    c->Must("SET PARTITION_HINT = 'p" + std::to_string(p) + "'");
    for (int64_t id : Ids(c->Must(read))) {
      EXPECT_EQ(id % 4, p);
      all.insert(id);
    }
  }
  // Both counts are needed: one missing row and one repeated row would still total ten in the
  // multiset, but the set would then hold nine.
  EXPECT_EQ(all.size(), 10u);
  EXPECT_EQ(std::set<int64_t>(all.begin(), all.end()).size(), 10u) << "each row in one partition";
  c->Must("SET PARTITION_HINT = 'p1'");
  EXPECT_EQ(Ids(c->Must(read)), (std::vector<int64_t>{1, 5, 9}));
  // The list covers an index one past the last partition, malformed names and a wrong letter case;
  // each is refused with 1735 and the earlier p1 hint stays in force.
  for (const char* bad : {"p4", "x", "p", "p-1", "P1"}) {
    EXPECT_EQ(c->Q(std::string("SET PARTITION_HINT = '") + bad + "'").err, 1735u) << bad;
  }
  EXPECT_EQ(Ids(c->Must(read)), (std::vector<int64_t>{1, 5, 9})) << "a refused hint changes nothing";
  c->Must("SET PARTITION_HINT = ''");
  EXPECT_EQ(c->Must(read).rows.size(), 10u);
  EXPECT_EQ(c->Q("show topology from nothing").err, 1146u);
}

// One connection does the work while the other reads the counters, which shows that they are
// server-wide and not per session.
TEST(Status, CountersFollowTheServer) {
  TestServer srv(TestOptions());
  auto c = srv.Connect();
  auto d = srv.Connect();
  PrepareAccounts(*c, 4, 100);
  auto status = [&](const char* name) {
    QueryResult r = d->Must(std::string("SHOW GLOBAL STATUS LIKE \"") + name + "\"");
    EXPECT_EQ(r.rows.size(), 1u) << name;
    EXPECT_EQ(r.columns.size(), 2u);
    return r.Int(0, 1);
  };
  // The index is compared with a baseline because loading the accounts may already have advanced
  // it; a single committed update moves it by exactly one.
  const int64_t applied = status("Applied_index");
  c->Must(Add(1, 1));
  EXPECT_EQ(status("Applied_index"), applied + 1);
  c->Must("XA START 'one'");
  c->Must(Add(2, 1));
  c->Must("XA END 'one'");
  c->Must("XA PREPARE 'one'");
  // The branch is counted from XA PREPARE until XA COMMIT. The evicted count is still zero after
  // the commit and rises only once the eviction run is requested.
  EXPECT_EQ(status("Innodb_prepared_map_size"), 1);
  c->Must("XA COMMIT 'one'");
  EXPECT_EQ(status("Innodb_prepared_map_size"), 0);
  EXPECT_EQ(status("Innodb_evicted_map_size"), 0);
  d->Must("SET GLOBAL innodb_evict_run_now = ON");
  EXPECT_GT(status("Innodb_evicted_map_size"), 0);
  EXPECT_GE(status("Innodb_purge_trx_id_age"), 0);
  // An unknown counter gives an empty result and no error, whereas a non-numeric value for a
  // numeric variable is refused with 1231.
  EXPECT_TRUE(d->Must("SHOW GLOBAL STATUS LIKE 'No_such_counter'").rows.empty());
  EXPECT_EQ(d->Q("SET GLOBAL innodb_heartbeat_seq = 'x'").err, 1231u);
}

// Starts a primary with a lagging replica and a downstream copy, and opens one client to each. The
// tests take a log position on one server and compare it with the position another has applied, so
// the configured lags are what open the window each test looks into.
class Replica : public ::testing::Test {
 protected:
  static Options Opts() {
    Options o = TestOptions(true, true);
    o.replica_lag = {150, 200};
    o.downstream_lag = {50, 100};
    o.wait_timeout_ms = 1500;
    return o;
  }
  void SetUp() override {
    p = srv.Connect();
    r = Client::Connect(srv.replica_port());
    d = Client::Connect(srv.downstream_port());
    // A fatal failure here also skips the test body, so no test dereferences a missing client.
    ASSERT_NE(r, nullptr);
    ASSERT_NE(d, nullptr);
    PrepareAccounts(*p, 6, 100);
  }
  int64_t AppliedIndex(Client& c) {
    return c.Must("SHOW GLOBAL STATUS LIKE 'Applied_index'").Int(0, 1);
  }
  // Declared before the clients because members are destroyed in reverse order: the connections go
  // first and the server last.
  TestServer srv{Opts()};
  std::unique_ptr<Client> p, r, d;
};

TEST_F(Replica, ReadLsnWaitsUntilTheIndexIsApplied) {
  p->Must(Add(1, 5));
  // Read after the update, so this position covers it. The replica must still be behind at the
  // next check, or the wait that follows would prove nothing.
  const int64_t lsn = AppliedIndex(*p);
  EXPECT_LT(AppliedIndex(*r), lsn) << "the replica lags";
  r->Must("SET read_lsn = " + std::to_string(lsn));
  EXPECT_GE(AppliedIndex(*r), lsn);
  EXPECT_EQ(r->Must("SELECT balance FROM accounts WHERE id = 1").Int(), 105);
  // Nothing will write another 1000 log entries, so this wait can only end in the timeout error
  // 1205.
  QueryResult late = r->Q("SET read_lsn = " + std::to_string(lsn + 1000));
  EXPECT_EQ(late.err, 1205u) << late.msg;
  EXPECT_EQ(r->Q(Add(1, 1)).err, 1290u) << "the replica is read-only";
}

TEST_F(Replica, ReplicaSnapshotReadsWaitOnReplicatedPreparedWrites) {
  p->Must("XA START 'rp'");
  p->Must(Add(2, 9));
  p->Must("XA END 'rp'");
  p->Must("XA PREPARE 'rp'");
  // Makes sure the replica holds the prepared branch before the reader starts; otherwise the read
  // could miss the write it is meant to wait for.
  r->Must("SET read_lsn = " + std::to_string(AppliedIndex(*p)));
  // Milliseconds sit above the low 22 bits, so this is a commit timestamp 50 ms ahead. The
  // reader's snapshot is one step higher, which means the pending write would be visible to it and
  // cannot be ignored.
  const int64_t commit_ts =
      (std::chrono::duration_cast<std::chrono::milliseconds>(
           std::chrono::system_clock::now().time_since_epoch()).count() + 50) << 22;
  auto reader = std::async(std::launch::async, [&] {
    r->Must("START TRANSACTION READ ONLY ");
    r->Must("SET innodb_snapshot_seq = " + std::to_string(commit_ts + 1));
    int64_t v = r->Must("SELECT balance FROM accounts WHERE id = 2").Int();
    r->Must("ROLLBACK");
    return v;
  });
  // Still blocked after 300 ms, when the wall clock has passed the snapshot, so the open branch is
  // what holds the read. Once it commits, the result is 100 + 9 = 109.
  EXPECT_EQ(reader.wait_for(300ms), std::future_status::timeout);
  p->Must("SET innodb_commit_seq = " + std::to_string(commit_ts));
  p->Must("XA COMMIT 'rp'");
  EXPECT_EQ(reader.get(), 109);
}

// Sends hinted reads through the primary connection. A read served from a lagging replica without
// catching up would return version i, not i + 1. A locking read under the same hint is refused
// with 1290, the number a write on the replica gets.
TEST_F(Replica, RoutedReadCatchesUpWithThePrimary) {
  for (int i = 0; i < 3; ++i) {
    p->Must(Add(3, 1));
    QueryResult row = p->Must("/*abc*//*+ZOAK:SLAVE()*/SELECT id, balance, version FROM accounts WHERE id = 3");
    EXPECT_EQ(row.Int(0, 2), i + 1) << "the routed read sees the write just committed";
  }
  EXPECT_EQ(p->Q("/*+ZOAK:SLAVE()*/SELECT balance FROM accounts WHERE id = 3 FOR UPDATE").err, 1290u);
}

TEST_F(Replica, RoutedReadOnTheReplicaPortCatchesUpToo) {
  for (int i = 0; i < 3; ++i) {
    p->Must(Add(3, 1));
    QueryResult row = r->Must("/*+ZOAK:SLAVE()*/SELECT id, balance, version FROM accounts WHERE id = 3");
    EXPECT_EQ(row.Int(0, 2), i + 1) << "the hinted read waits for the primary's log as of its start";
  }
}

TEST_F(Replica, ReadsWithoutSnapshotNeverSeeHalfOfATwoBranchTransfer) {
  // Progress is watched on a separate connection, so that polling does not run inside the
  // transaction r holds open later.
  auto w = Client::Connect(srv.replica_port());
  // Waits for the account load to arrive, for about 2 s at most (100 rounds of 20 ms), since the
  // first read needs the rows to exist.
  for (int i = 0; i < 100 && AppliedIndex(*w) < AppliedIndex(*p); ++i) std::this_thread::sleep_for(20ms);
  // Each branch gets its own session because both are open at the same time.
  auto q = srv.Connect();
  p->Must("XA START 'h','1'");
  q->Must("XA START 'h','2'");
  p->Must(Add(4, -10));
  q->Must(Add(5, 10));
  p->Must("XA END 'h','1'");
  q->Must("XA END 'h','2'");
  p->Must("XA PREPARE 'h','1'");
  q->Must("XA PREPARE 'h','2'");
  // Drawn after both prepares, as the driver does, and so below the wall clock of the reads below.
  const std::string commit = "SET innodb_commit_seq = " + std::to_string(
      std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::system_clock::now().time_since_epoch()).count() << 22);
  p->Must(commit);
  p->Must("XA COMMIT 'h','1'");
  q->Must(commit);
  q->Must("XA COMMIT 'h','2'");
  // Taken after both commits, so a replica that has applied this position has both branches.
  const int64_t lsn = AppliedIndex(*p);
  // The first read runs while the replica still lags behind both prepares, the second after it
  // has applied both commits; one read view must show both branches or neither.
  r->Must("START TRANSACTION READ ONLY");
  const int64_t a = r->Must("SELECT balance FROM accounts WHERE id = 4").Int();
  // Guards the premise: had the replica already caught up, both reads would agree whatever the
  // read view did.
  ASSERT_LT(AppliedIndex(*w), lsn) << "the replica was meant to lag here";
  for (int i = 0; i < 100 && AppliedIndex(*w) < lsn; ++i) std::this_thread::sleep_for(20ms);
  const int64_t b = r->Must("SELECT balance FROM accounts WHERE id = 5").Int();
  r->Must("ROLLBACK");
  // Both branches give 90 + 110 and neither gives 100 + 100. A torn view would pair the old 100
  // with the new 110 and make 210.
  EXPECT_EQ(a + b, 200) << a << " + " << b;
  EXPECT_EQ(r->Must("SELECT SUM(balance) FROM accounts").Int(), 600);
  EXPECT_EQ(r->Must("SELECT balance FROM accounts WHERE id = 5").Int(), 110) << "a new read sees both";
}

TEST_F(Replica, DownstreamAppliesCommittedTransactionsWhole) {
  // Two branches of one global id commit one after the other; the copy shows both or neither.
  for (int i = 0; i < 100 && AppliedIndex(*d) < AppliedIndex(*p); ++i) std::this_thread::sleep_for(20ms);
  auto q = srv.Connect();
  p->Must("XA START 'g','1'");
  q->Must("XA START 'g','2'");
  p->Must(Add(4, -10));
  q->Must(Add(5, 10));
  p->Must("XA END 'g','1'");
  q->Must("XA END 'g','2'");
  p->Must("XA PREPARE 'g','1'");
  q->Must("XA PREPARE 'g','2'");
  // Only the first half is committed while the watcher polls. If it were copied alone, the sum
  // would drop from 600 to 590 and be counted as torn.
  p->Must("XA COMMIT 'g','1'");
  std::atomic<bool> done{false};
  auto watcher = std::async(std::launch::async, [&] {
    auto w = Client::Connect(srv.downstream_port());
    int torn = 0;
    while (!done) {
      if (w->Must("SELECT SUM(balance) FROM accounts").Int() != 600) ++torn;
    }
    return torn;
  });
  // The pause is longer than the upper downstream lag of 100, giving a wrongly forwarded half time
  // to show up.
  std::this_thread::sleep_for(150ms);
  q->Must("XA COMMIT 'g','2'");
  const int64_t lsn = AppliedIndex(*p);
  for (int i = 0; i < 100 && AppliedIndex(*d) < lsn; ++i) std::this_thread::sleep_for(20ms);
  // Must be set before get(), because the watcher loops until it sees the flag.
  done = true;
  EXPECT_EQ(watcher.get(), 0);
  // The polling loop gives up silently after its last round, so this check turns a copy that never
  // caught up into a failure.
  EXPECT_GE(AppliedIndex(*d), lsn);
  QueryResult a = p->Must("SELECT id, balance, version FROM accounts");
  QueryResult b = d->Must("SELECT id, balance, version FROM accounts");
  EXPECT_EQ(a.rows, b.rows);
  EXPECT_EQ(d->Q(Add(1, 1)).err, 1290u);
}

}  // namespace
}  // namespace dbsim::test
