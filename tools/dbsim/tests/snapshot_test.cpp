// Snapshot reads at driver-chosen timestamps, waits on prepared writes, minimum commit
// timestamps, purge with error 5013, and flashback reads.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <future>
#include <thread>

#include "tools/dbsim/tests/client.h"
#include "tools/dbsim/tests/raw_client.h"

namespace dbsim::test {
namespace {

using namespace std::chrono_literals;

// Puts wall-clock milliseconds above 22 low bits. One millisecond is therefore 4194304 steps, and
// int64_t{100} << 22 added to the result means 100 ms later, while small offsets such as + 1000
// stay within the same millisecond.
int64_t NowTs() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch()).count();
  return ms << 22;
}

// The change is relative, so updates add up: 10 and then 20 on a balance of 100 give 130.
std::string Add(int id, int delta) {
  return "UPDATE accounts SET balance = balance + " + std::to_string(delta) +
         ", version = version + 1 where id = " + std::to_string(id);
}

// Balance of `id` read at snapshot `ts` in a read-only transaction, or -(error number).
int64_t BalanceAt(Client& c, int id, int64_t ts) {
  c.Must("START TRANSACTION READ ONLY ");
  // The snapshot is set inside the transaction and before its first read, so that the read runs at
  // ts.
  c.Must("SET innodb_snapshot_seq = " + std::to_string(ts));
  QueryResult r = c.Q("SELECT id, balance, version FROM accounts WHERE id = " + std::to_string(id));
  // Ends the transaction before the result is examined, so a failed read leaves the connection
  // ready for the next call.
  c.Must("ROLLBACK");
  if (!r.ok()) return -static_cast<int64_t>(r.err);
  // A missing row gives -1, which cannot be confused with the non-negative balances these tests
  // expect.
  return r.rows.empty() ? -1 : r.Int(0, 1);
}

// Moves `delta` onto account `id` in a two-phase XA branch committed at `commit_ts`.
void XaAddAt(Client& c, const std::string& xid, int id, int delta, int64_t commit_ts) {
  c.Must("XA START '" + xid + "'");
  c.Must(Add(id, delta));
  c.Must("XA END '" + xid + "'");
  c.Must("XA PREPARE '" + xid + "'");
  // The commit timestamp is supplied between prepare and commit. No prepare timestamp is sent, so
  // until this point the branch could commit at any time the server allows.
  c.Must("SET innodb_commit_seq = " + std::to_string(commit_ts));
  c.Must("XA COMMIT '" + xid + "'");
}

// Gives each test a fresh server, two connections and four accounts of 100. The connections let
// one side hold a transaction or a blocked read while the other writes.
class Snapshot : public ::testing::Test {
 protected:
  void SetUp() override {
    a = srv.Connect();
    b = srv.Connect();
    PrepareAccounts(*a, 4, 100);
  }
  Options Opts() {
    Options o = TestOptions();
    // Keeps history short so that the purge tests can outlast it with sleeps of about 100 ms.
    o.history_ms = 50;
    return o;
  }
  TestServer srv{Opts()};
  std::unique_ptr<Client> a, b;
};

TEST_F(Snapshot, ReadsSeeExactlyTheVersionsCommittedAtOrBelowTheSnapshot) {
  // Lies 100 ms ahead, above the commit of the account load, so the lowest snapshot already sees
  // the initial 100.
  const int64_t base = NowTs() + (int64_t{100} << 22);
  XaAddAt(*a, "t1", 1, 10, base + 1000);
  XaAddAt(*a, "t2", 1, 20, base + 2000);
  struct Case {
    int64_t ts;
    int64_t want;
  } cases[] = {
      {base, 100}, {base + 999, 100}, {base + 1000, 110}, {base + 1999, 110},
      {base + 2000, 130}, {base + 5000, 130},
  };
  for (const auto& c : cases) EXPECT_EQ(BalanceAt(*b, 1, c.ts), c.want) << c.ts - base;
}

TEST_F(Snapshot, WithoutSnapshotATransactionKeepsOneView) {
  b->Must("BEGIN");
  // This first read fixes the view. The update by the other connection commits in between and
  // stays hidden until the transaction ends, after which 105 appears.
  EXPECT_EQ(b->Must("SELECT balance FROM accounts WHERE id = 2").Int(), 100);
  a->Must(Add(2, 5));
  EXPECT_EQ(b->Must("SELECT balance FROM accounts WHERE id = 2").Int(), 100);
  b->Must("COMMIT");
  EXPECT_EQ(b->Must("SELECT balance FROM accounts WHERE id = 2").Int(), 105);
}

TEST_F(Snapshot, ReadWaitsForAPreparedWriteThatMayCommitBelowIt) {
  a->Must("XA START 'p'");
  a->Must(Add(1, 10));
  a->Must("XA END 'p'");
  a->Must("XA PREPARE 'p'");  // no prepare timestamp: the commit timestamp is open
  const int64_t commit_ts = NowTs() + (int64_t{50} << 22);
  // The snapshot is one step above the later commit timestamp, so answering early with 100 would
  // be wrong. Connection b belongs to the reader thread until get() returns.
  auto reader = std::async(std::launch::async, [&] { return BalanceAt(*b, 1, commit_ts + 1); });
  EXPECT_EQ(reader.wait_for(300ms), std::future_status::timeout) << "the read must wait";
  a->Must("SET innodb_commit_seq = " + std::to_string(commit_ts));
  a->Must("XA COMMIT 'p'");
  EXPECT_EQ(reader.get(), 110);
}

TEST_F(Snapshot, ReadBelowTheMinimumCommitTimestampDoesNotWait) {
  const int64_t s = NowTs();
  a->Must("XA START 'q'");
  a->Must(Add(1, 10));
  a->Must("XA END 'q'");
  // Giving a prepare timestamp makes XA PREPARE answer with the lowest timestamp at which the
  // branch may commit.
  a->Must("SET innodb_prepare_seq = " + std::to_string(s + 1000));
  const int64_t min_commit = a->Must("XA PREPARE 'q'").Int();
  EXPECT_GT(min_commit, s + 1000);
  // Still prepared, yet a snapshot below its minimum commit timestamp is answered at once.
  auto start = std::chrono::steady_clock::now();
  // Nothing else would commit the branch during this call, as the same thread does so further
  // down; a read that waited here could not return 100 promptly.
  EXPECT_EQ(BalanceAt(*b, 1, min_commit - 1), 100);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  a->Must("SET innodb_commit_seq = " + std::to_string(min_commit + 64));
  a->Must("XA COMMIT 'q'");
  EXPECT_EQ(BalanceAt(*b, 1, min_commit + 64), 110);
}

TEST_F(Snapshot, MinimumCommitTimestampIsAboveEverythingItMustBeAbove) {
  // The three floors are 10, 20 and 30 seconds ahead, far enough apart that the current time
  // cannot hide which one took effect. They are tried in rising order, so an earlier case does not
  // lift the floor of a later one.
  const int64_t served = NowTs() + (int64_t{10000} << 22);  // a snapshot far ahead, already served
  EXPECT_EQ(BalanceAt(*b, 3, served), 100);
  const int64_t row_commit = NowTs() + (int64_t{20000} << 22);
  XaAddAt(*a, "w", 2, 1, row_commit);
  struct Case {
    int id;
    int64_t prepare_seq;
    int64_t must_exceed;
  } cases[] = {
      {3, NowTs(), served},                           // the served snapshot dominates
      {2, NowTs(), row_commit},                       // the row's newest commit dominates
      {3, NowTs() + (int64_t{30000} << 22), NowTs() + (int64_t{30000} << 22) - 1},  // the prepare timestamp
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string xid = "m";  // appended: g++ 12 misreports "m" + std::to_string(n) (-Wrestrict)
    xid += std::to_string(n++);
    a->Must("XA START '" + xid + "'");
    a->Must(Add(c.id, 1));
    a->Must("XA END '" + xid + "'");
    a->Must("SET innodb_prepare_seq = " + std::to_string(c.prepare_seq));
    const int64_t m = a->Must("XA PREPARE '" + xid + "'").Int();
    EXPECT_GT(m, c.must_exceed) << xid;
    EXPECT_GT(m, c.prepare_seq) << xid;
    // Rolling back releases the row, which the first and last cases both update.
    a->Must("XA ROLLBACK '" + xid + "'");
  }
  // A commit below the answer is refused: the answer is a promise to readers.
  a->Must("XA START 'low'");
  a->Must(Add(3, 1));
  a->Must("XA END 'low'");
  a->Must("SET innodb_prepare_seq = " + std::to_string(NowTs()));
  const int64_t m = a->Must("XA PREPARE 'low'").Int();
  // One step below the promised minimum, where a reader may already have been answered without
  // waiting. The refused commit leaves the branch prepared, so it can still be rolled back.
  a->Must("SET innodb_commit_seq = " + std::to_string(m - 1));
  EXPECT_NE(a->Q("XA COMMIT 'low'").err, 0u);
  a->Must("XA ROLLBACK 'low'");
}

// Places a snapshot between the load and an update, then purges twice: once while a transaction
// still uses that snapshot and once after it has ended.
TEST_F(Snapshot, PurgeRaisesTheHorizonAndOlderReadsFailWith5013) {
  std::this_thread::sleep_for(5ms);  // the load committed in an earlier millisecond
  const int64_t old = NowTs();
  std::this_thread::sleep_for(5ms);
  a->Must(Add(1, 1));
  // An open transaction at a snapshot holds the horizon below it.
  b->Must("START TRANSACTION READ ONLY ");
  b->Must("SET innodb_snapshot_seq = " + std::to_string(old));
  // Outlasts the 50 ms of kept history, so the open transaction alone protects the old version
  // during the first purge, and the read still finds 100.
  std::this_thread::sleep_for(120ms);
  a->Must("SET GLOBAL innodb_purge_run_now = ON");
  EXPECT_EQ(b->Must("SELECT balance FROM accounts WHERE id = 1").Int(), 100);
  b->Must("ROLLBACK");
  // With the transaction gone, this run can raise the horizon past the old snapshot.
  a->Must("SET GLOBAL innodb_purge_run_now = ON");
  // Connector/C reports server errors numbered 5000-5999 as its own 2027, so the number is
  // checked on the wire.
  RawClient raw(srv.port());
  ASSERT_TRUE(raw.Login());
  // Returns the outcome of the SELECT alone, and rolls back first so that the next call starts
  // outside a transaction.
  auto read_at = [&](int64_t ts) {
    raw.Query("START TRANSACTION READ ONLY ");
    raw.Query("SET innodb_snapshot_seq = " + std::to_string(ts));
    auto r = raw.Query("SELECT id, balance, version FROM accounts ORDER BY balance");
    raw.Query("ROLLBACK");
    return r;
  };
  auto refused = read_at(old);
  EXPECT_EQ(refused.first, 5013) << refused.second;
  EXPECT_NE(refused.second.find("Snapshot too old"), std::string::npos) << refused.second;
  EXPECT_EQ(read_at(NowTs()).first, 0);
  auto c = srv.Connect();
  // BalanceAt reports a failure as the negated error number, so the check holds whichever number
  // the library substitutes.
  EXPECT_LT(BalanceAt(*c, 1, old), 0) << "the client library sees a failed read too";
  EXPECT_EQ(BalanceAt(*c, 1, NowTs()), 101);
  QueryResult age = a->Must("SHOW GLOBAL STATUS LIKE \"Innodb_purge_trx_id_age\"");
  // The age is at least the configured 50 ms, since history that recent is kept.
  EXPECT_GE(age.Int(0, 1), 50);
  // The horizon only rises: an even older snapshot stays refused.
  EXPECT_EQ(read_at(old - 1000).first, 5013);
}

std::string LocalTime(std::time_t t) {
  // Uses local time because the flashback query names seconds in local time; the text takes 19
  // characters plus the terminator and fits the buffer.
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

QueryResult Flashback(Client& c, const std::string& when) {
  return c.Q("SELECT id, balance, version FROM accounts as of timestamp '" + when +
             "'  ORDER BY balance");
}

TEST_F(Snapshot, FlashbackReadsTheStateAtTheEndOfThatLocalSecond) {
  // Taken after SetUp has loaded the accounts, so the end of this second includes them.
  const std::time_t loaded = std::time(nullptr);
  // Let the loaded second end before the change.
  while (std::time(nullptr) <= loaded) std::this_thread::sleep_for(20ms);
  // A flashback covers the whole named second, so a change made within the loaded second would
  // show up in the earlier state too.
  a->Must(Add(1, 7));
  QueryResult before = Flashback(*b, LocalTime(loaded));
  ASSERT_TRUE(before.ok()) << before.msg;
  ASSERT_EQ(before.rows.size(), 4u);
  for (const auto& row : before.rows) EXPECT_EQ(*row[1], "100");
  QueryResult now = Flashback(*b, LocalTime(std::time(nullptr)));
  ASSERT_TRUE(now.ok()) << now.msg;
  int64_t sum = 0;
  for (size_t i = 0; i < now.rows.size(); ++i) sum += now.Int(i, 1);
  // Three untouched accounts of 100 and one of 107.
  EXPECT_EQ(sum, 407);

  // An hour before the load the table did not exist in its present form, which is reported with
  // its own message and not as a purged snapshot.
  QueryResult early = Flashback(*b, LocalTime(loaded - 3600));
  EXPECT_NE(early.msg.find(" The definition of the table required by the flashback query has changed"),
            std::string::npos) << early.msg;
  // A well-formed text with month 13 and a text that is no date at all get the same error.
  EXPECT_EQ(Flashback(*b, "2021-13-01 10:00:00").err, 1525u);
  EXPECT_EQ(Flashback(*b, "yesterday").err, 1525u);

  // Twice the kept history, so the purge can pass the end of the loaded second. The query that
  // succeeded above then fails.
  std::this_thread::sleep_for(100ms);
  a->Must("SET GLOBAL innodb_purge_run_now = ON");
  QueryResult purged = Flashback(*b, LocalTime(loaded));
  EXPECT_NE(purged.err, 0u);
  EXPECT_NE(purged.msg.find("Snapshot too old"), std::string::npos) << purged.msg;
}

}  // namespace
}  // namespace dbsim::test
