// Row locks, lock wait timeouts, deadlocks and the XA state machine.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "tools/dbsim/tests/client.h"

namespace dbsim::test {
namespace {

using namespace std::chrono_literals;

class Txn : public ::testing::Test {
 protected:
  void SetUp() override {
    a = srv.Connect();
    b = srv.Connect();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    PrepareAccounts(*a, 4, 100);
  }
  int64_t Balance(int id) {
    return check->Must("SELECT balance FROM accounts WHERE id = " + std::to_string(id)).Int();
  }
  static std::string Add(int id, int delta) {
    return "UPDATE accounts SET balance = balance + " + std::to_string(delta) +
           ", version = version + 1 where id = " + std::to_string(id);
  }
  TestServer srv{TestOptions()};
  std::unique_ptr<Client> a, b, check = srv.Connect();
};

TEST_F(Txn, LockWaitTimesOutWith1205AndKeepsTheTransaction) {
  a->Must("BEGIN");
  a->Must(Add(1, 5));
  b->Must("SET innodb_lock_wait_timeout = 1");
  b->Must("BEGIN");
  b->Must(Add(2, 7));
  auto start = std::chrono::steady_clock::now();
  QueryResult r = b->Q("SELECT balance FROM accounts WHERE id = 1 FOR UPDATE");
  EXPECT_EQ(r.err, 1205u) << r.msg;
  EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
  b->Must("COMMIT");  // only the statement failed: the earlier update stays
  a->Must("COMMIT");
  EXPECT_EQ(Balance(1), 105);
  EXPECT_EQ(Balance(2), 107);
}

TEST_F(Txn, WaiterGetsTheLockOnCommitAndSeesTheNewVersion) {
  a->Must("BEGIN");
  a->Must(Add(1, 5));
  b->Must("BEGIN");
  auto waiter = std::async(std::launch::async, [&] {
    QueryResult r = b->Must("SELECT balance FROM accounts WHERE id = 1 FOR UPDATE");
    b->Must(Add(1, -10));
    b->Must("COMMIT");
    return r.Int();
  });
  EXPECT_EQ(waiter.wait_for(200ms), std::future_status::timeout) << "the locking read must wait";
  a->Must("COMMIT");
  EXPECT_EQ(waiter.get(), 105);
  EXPECT_EQ(Balance(1), 95);
  EXPECT_EQ(check->Must("SELECT version FROM accounts WHERE id = 1").Int(), 2);
}

TEST_F(Txn, DeadlockRollsBackTheRequesterWith1213) {
  a->Must("BEGIN");
  a->Must(Add(1, 1));
  b->Must("BEGIN");
  b->Must(Add(2, 1));
  auto first = std::async(std::launch::async, [&] { return a->Q(Add(2, 10)); });
  EXPECT_EQ(first.wait_for(200ms), std::future_status::timeout);
  QueryResult r = b->Q(Add(1, 10));
  EXPECT_EQ(r.err, 1213u) << r.msg;
  EXPECT_TRUE(first.get().ok());
  a->Must("COMMIT");
  b->Q("COMMIT");
  EXPECT_EQ(Balance(1), 101);
  EXPECT_EQ(Balance(2), 110) << "the victim's own update was rolled back";
}

TEST_F(Txn, XaDeadlockVictimEndsWith1614AndRollsBack) {
  a->Must("XA START 'XID_1','1'");
  a->Must(Add(1, 1));
  b->Must("XA START 'XID_1','2'");  // a second branch of the same global id
  b->Must(Add(2, 1));
  auto first = std::async(std::launch::async, [&] { return a->Q(Add(2, 10)); });
  EXPECT_EQ(first.wait_for(200ms), std::future_status::timeout);
  EXPECT_EQ(b->Q(Add(1, 10)).err, 1213u);
  EXPECT_EQ(b->Q(Add(3, 10)).err, 1614u);
  EXPECT_EQ(b->Q("XA END 'XID_1','2'").err, 1614u);
  b->Must("XA ROLLBACK 'XID_1','2'");
  ASSERT_TRUE(first.get().ok());
  a->Must("XA END 'XID_1','1'");
  a->Must("XA COMMIT 'XID_1','1' ONE PHASE");
  EXPECT_EQ(Balance(2), 110);
  EXPECT_EQ(Balance(3), 100);
}

TEST_F(Txn, XaStateMachineErrors) {
  struct Step {
    Client* c;
    std::string sql;
    unsigned want;
  };
  Client* A = a.get();
  Client* B = b.get();
  const Step steps[] = {
      {A, "XA END 'x'", 1397},
      {A, "XA PREPARE 'x'", 1397},
      {A, "XA COMMIT 'nope'", 1397},
      {A, "XA ROLLBACK 'nope'", 1397},
      {A, "XA START 'x'", 0},
      {B, "XA START 'x'", 1440},
      {A, "XA START 'y'", 1399},
      {A, "BEGIN", 1399},
      {A, "COMMIT", 1399},
      {A, "CREATE INDEX i ON accounts (balance)", 1399},
      {A, "XA END 'y'", 1397},
      {A, "XA PREPARE 'x'", 1399},
      {A, "XA COMMIT 'x'", 1399},
      {A, "XA ROLLBACK 'x'", 1399},
      {A, Add(1, 3), 0},
      {A, "XA END 'x'", 0},
      {A, Add(1, 3), 1399},
      {A, "XA COMMIT 'x'", 1399},
      {A, "XA PREPARE 'x'", 0},
      {A, "SELECT balance FROM accounts WHERE id = 1", 1399},
      {A, "XA START 'z'", 1399},
      {A, "XA COMMIT 'x' ONE PHASE", 1399},
      {B, "XA COMMIT 'x'", 1399},
      {A, "XA COMMIT 'x'", 0},
      {A, "XA COMMIT 'x'", 1397},
      {A, "BEGIN", 0},
      {A, "XA START 'q'", 1400},
      {A, "ROLLBACK", 0},
      {A, "XA START 'r'", 0},
      {A, Add(2, 1), 0},
      {A, "XA END 'r'", 0},
      {A, "XA ROLLBACK 'r'", 0},
      {B, "XA RECOVER", 0},
  };
  int i = 0;
  for (const auto& s : steps) {
    QueryResult r = s.c->Q(s.sql);
    EXPECT_EQ(r.err, s.want) << "step " << i << ": " << s.sql << " -> " << r.msg;
    ++i;
  }
  EXPECT_EQ(Balance(1), 103);
  EXPECT_EQ(Balance(2), 100);
}

TEST_F(Txn, PreparedBranchSurvivesItsConnectionAndIsCommittedElsewhere) {
  a->Must("XA START 'XID_9','1'");
  a->Must(Add(1, 50));
  a->Must("XA END 'XID_9','1'");
  a->Must("XA PREPARE 'XID_9','1'");
  a.reset();
  QueryResult rec = b->Must("XA RECOVER");
  ASSERT_EQ(rec.rows.size(), 1u);
  EXPECT_EQ(*rec.rows[0][3], "XID_91");
  // Its row lock is still held: a writer waits, then times out.
  b->Must("SET innodb_lock_wait_timeout = 1");
  EXPECT_EQ(b->Q(Add(1, 1)).err, 1205u);
  b->Must("XA COMMIT 'XID_9','1'");
  EXPECT_EQ(Balance(1), 150);
}

TEST_F(Txn, CommitTimestampNotAboveTheNewestVersionIsRefused) {
  a->Must("XA START 'c'");
  a->Must(Add(1, 1));
  a->Must("XA END 'c'");
  a->Must("XA PREPARE 'c'");
  a->Must("SET innodb_commit_seq = 1000");  // far below the load's commit
  QueryResult r = a->Q("XA COMMIT 'c'");
  EXPECT_NE(r.err, 0u);
  EXPECT_NE(r.msg.find("not above"), std::string::npos) << r.msg;
  EXPECT_EQ(b->Must("XA RECOVER").rows.size(), 1u) << "a refused commit leaves the branch prepared";
  a->Must("XA COMMIT 'c'");  // without a timestamp: the server's clock
  EXPECT_EQ(Balance(1), 101);
}

TEST_F(Txn, ReadOnlyTransactionRefusesWrites) {
  a->Must("START TRANSACTION READ ONLY");
  EXPECT_EQ(a->Q(Add(1, 1)).err, 1792u);
  a->Must("ROLLBACK");
  a->Must("SET autocommit = 0");
  a->Must(Add(1, 1));
  EXPECT_EQ(Balance(1), 100) << "autocommit off keeps the change open";
  a->Must("COMMIT");
  EXPECT_EQ(Balance(1), 101);
}

// User locks as two drivers on one bank meet them: held by one session, refused to another at
// once, named by IS_USED_LOCK, released by RELEASE_LOCK or when the session goes; each port keeps
// its own.
TEST(UserLocks, OneSessionAtATimeReleasedWithItsSession) {
  TestServer srv{TestOptions(/*replica=*/true)};
  auto a = srv.Connect();
  auto b = srv.Connect();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  const int64_t aId = a->Must("SELECT CONNECTION_ID()").Int();
  EXPECT_EQ(a->Must("SELECT GET_LOCK('transfer:test.accounts', 0)").Int(), 1);
  EXPECT_EQ(a->Must("SELECT GET_LOCK('transfer:test.accounts', 0)").Int(), 1);  // again: held twice
  EXPECT_EQ(b->Must("SELECT GET_LOCK('TRANSFER:test.accounts', 10)").Int(), 0);
  EXPECT_EQ(b->Must("SELECT IS_USED_LOCK('transfer:test.accounts')").Int(), aId);
  EXPECT_EQ(b->Must("SELECT RELEASE_LOCK('transfer:test.accounts')").Int(), 0);
  EXPECT_EQ(b->Must("SELECT IS_USED_LOCK('another')").rows[0][0], std::nullopt);
  EXPECT_EQ(b->Must("SELECT RELEASE_LOCK('another')").rows[0][0], std::nullopt);
  EXPECT_EQ(a->Must("SELECT RELEASE_LOCK('transfer:test.accounts')").Int(), 1);
  EXPECT_EQ(b->Must("SELECT GET_LOCK('transfer:test.accounts', 0)").Int(), 0);  // still held once

  // The replica's port is another node, with locks of its own.
  auto r = Client::Connect(srv.replica_port());
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->Must("SELECT GET_LOCK('transfer:test.accounts', 0)").Int(), 1);

  a.reset();  // the session goes, and its lock with it
  for (int i = 0; i < 100 && b->Must("SELECT IS_USED_LOCK('transfer:test.accounts')").rows[0][0]; i++) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(b->Must("SELECT GET_LOCK('transfer:test.accounts', 0)").Int(), 1);
  EXPECT_EQ(b->Q("SELECT GET_LOCK('x')").err, 1582u);
}

}  // namespace
}  // namespace dbsim::test
