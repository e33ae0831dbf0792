// The transfer that reads without locking, against a scripted server: its statements (a plain read
// of both rows, values written, BEGIN/COMMIT), the refusals of a server that enforces
// first-committer-wins counted as aborted, and the lost-update rule at its commit.
#include "pkg/transfer/txn/transfer_optimistic.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>

#include "pkg/transfer/failure/err.h"
#include "pkg/transfer/failure/failure.h"
#include "pkg/transfer/observe/journal.h"
#include "pkg/transfer/observe/round_tag.h"
#include "tests/unit/transfer/txn/fixture.h"

namespace transfer {
namespace {

constexpr int64_t kLatestTs = std::numeric_limits<int64_t>::max() / 2;
constexpr std::string_view kRead = "SELECT id, balance, version FROM accounts WHERE id IN (3, 7)";

// The two rows of accounts 3 and 7 as the snapshot holds them.
FakeResult Both(int64_t v3, int64_t b3, int64_t v7, int64_t b7) {
  return FakeResult::Rows({"id", "balance", "version"},
                          {{"3", std::to_string(b3), std::to_string(v3)}, {"7", std::to_string(b7), std::to_string(v7)}});
}

struct Optimistic : txntest::TransferFixture {
  std::shared_ptr<Acked> acked = std::make_shared<Acked>(10);
  std::shared_ptr<Journal> journal = std::make_shared<Journal>();
  std::shared_ptr<TraceBook> traces = std::make_shared<TraceBook>();
  std::atomic<uint64_t> tag{0};
  context::Context round = WithRoundTag(ctx, &tag);

  Services WithRecord() {
    Services s = Base();
    s.acked = acked;
    s.journal = journal;
    s.traces = traces;
    auto cluster = std::make_shared<Cluster>();
    cluster->nodes.push_back({"127.0.0.1:3306", s.connector});
    s.cluster = cluster;
    return s;
  }
  // The next round of worker `worker` (from 1).
  const context::Context& Round(uint16_t worker, uint64_t n) {
    tag = TraceBook::Tag(worker, n);
    return round;
  }
};

TEST_F(Optimistic, ReadsInItsSnapshotAndWritesTheValuesItComputed) {
  const struct {
    std::string name;
    int64_t src, dst;
    int64_t partitions;
    bool batches;
    std::vector<std::string> packets;  // statements that shared a packet joined by "+"
  } cases[] = {
      {"one table",
       3,
       7,
       0,
       false,
       {"BEGIN", std::string(kRead), "UPDATE accounts SET balance = 999, version = 3 WHERE id = 3",
        "UPDATE accounts SET balance = 1001, version = 5 WHERE id = 7", "COMMIT"}},
      {"the lower id is written first",
       7,
       3,
       0,
       false,
       {"BEGIN", std::string(kRead), "UPDATE accounts SET balance = 1001, version = 3 WHERE id = 3",
        "UPDATE accounts SET balance = 999, version = 5 WHERE id = 7", "COMMIT"}},
      {"batched: the start with the read, both writes in one packet",
       3,
       7,
       0,
       true,
       {"BEGIN+" + std::string(kRead),
        "UPDATE accounts SET balance = 999, version = 3 WHERE id = 3+UPDATE accounts SET balance = 1001, version = 5 "
        "WHERE id = 7",
        "COMMIT"}},
      {"two tables: one read each",
       3,
       6,
       2,
       false,
       {"BEGIN", "SELECT balance, version FROM accounts_000001 WHERE id = 3",
        "SELECT balance, version FROM accounts_000000 WHERE id = 6",
        "UPDATE accounts_000001 SET balance = 999, version = 3 WHERE id = 3",
        "UPDATE accounts_000000 SET balance = 1001, version = 5 WHERE id = 6", "COMMIT"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server = mysql::FakeServer::New();
    server->SetBatches(c.batches);
    server->On(std::string(kRead), Both(2, 1000, 4, 1000));
    server->On("SELECT balance, version FROM accounts_000001 WHERE id = 3",
               FakeResult::Rows({"balance", "version"}, {{"1000", "2"}}));
    server->On("SELECT balance, version FROM accounts_000000 WHERE id = 6",
               FakeResult::Rows({"balance", "version"}, {{"1000", "4"}}));
    pool = server->NewPool();
    conf.for_mysql = c.partitions > 0;
    conf.partitions = c.partitions;
    acked = std::make_shared<Acked>(10);
    journal = std::make_shared<Journal>();
    ASSERT_FALSE(TransferOptimistic(Round(1, 1), WithRecord(), c.src, c.dst, 1));
    std::vector<std::string> packets;
    int packet = 0;
    for (const mysql::FakeStatement& s : server->Statements()) {
      if (s.packet != 0 && s.packet == packet) {
        packets.back() += "+" + s.text;
      } else {
        packets.push_back(s.text);
      }
      packet = s.packet;
    }
    EXPECT_EQ(packets, c.packets);
    // Recorded as the locking transfers are, the journal noting that it read without a lock; never
    // in the source of truth.
    EXPECT_EQ(acked->Committed(), 1u);
    EXPECT_EQ(acked->Get(3).version, 3);
    ASSERT_EQ(journal->Entries().size(), 1u);
    EXPECT_TRUE(journal->Entries()[0].snapshotRead);
    EXPECT_EQ(BalanceAt(3, kLatestTs), 1000);
    ExpectAllConnectionsBack();
  }
}

// A server that enforces first-committer-wins refuses the second writer: aborted, retried by the
// runner in every mode, nothing recorded. A commit whose answer is lost stays in doubt.
TEST_F(Optimistic, RefusalsAreAbortedAndNothingOfThemIsRecorded) {
  const struct {
    std::string name;
    std::string statement;
    FakeResult answer;
    FailureClass cls;
    bool rollback;  // the driver sends ROLLBACK
    bool inDoubt;
  } cases[] = {
      {"a row changed since the snapshot (MariaDB, innodb_snapshot_isolation = ON)",
       "UPDATE accounts SET balance = 999, version = 3 WHERE id = 3", FakeResult::ServerError(1020, "Record has changed"),
       FailureClass::kAborted, true, false},
      {"a certification conflict at COMMIT (Galera)", "COMMIT", FakeResult::ServerError(1213, "Deadlock"),
       FailureClass::kAborted, false, false},
      {"a serialization failure elsewhere", "UPDATE accounts SET balance = 1001, version = 5 WHERE id = 7",
       FakeResult::ServerError(9999, "could not serialize", "40001"), FailureClass::kAborted, true, false},
      {"the answer to COMMIT lost", "COMMIT", FakeResult::BadConn(), FailureClass::kIndeterminate, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server = mysql::FakeServer::New();
    server->On(std::string(kRead), Both(2, 1000, 4, 1000));
    server->On(c.statement, c.answer);
    pool = server->NewPool();
    acked = std::make_shared<Acked>(10);
    journal = std::make_shared<Journal>();
    const errors::Error err = TransferOptimistic(Round(1, 1), WithRecord(), 3, 7, 1);
    EXPECT_EQ(ClassName(Classify(err)), ClassName(c.cls)) << err.Message();
    EXPECT_FALSE(EndsRun(err, Classify(err), false) && c.cls == FailureClass::kAborted) << "retried in every mode";
    EXPECT_EQ(server->Texts().back() == "ROLLBACK", c.rollback);
    EXPECT_EQ(acked->Committed(), 0u);
    EXPECT_EQ(acked->InDoubt(), c.inDoubt ? 1u : 0u);
    EXPECT_EQ(acked->Get(3).version, -1);
    EXPECT_EQ(journal->Entries().size(), c.inDoubt ? 1u : 0u);
  }
}

// A write that changes nothing: the row already held those values (another commit left the same),
// which commits; or the row is gone, which is lost money.
TEST_F(Optimistic, AWriteThatChangesNothingIsLookedAt) {
  server->On(std::string(kRead), Both(2, 1000, 4, 1000));
  server->On("UPDATE accounts SET balance = 999, version = 3 WHERE id = 3", FakeResult::Ok(0));
  server->On("SELECT balance, version FROM accounts WHERE id = 3", FakeResult::Rows({"balance", "version"}, {{"999", "3"}}));
  EXPECT_FALSE(TransferOptimistic(Round(1, 1), WithRecord(), 3, 7, 1));
  EXPECT_EQ(server->Texts().back(), "COMMIT");

  server->On("SELECT balance, version FROM accounts WHERE id = 3", FakeResult::Rows({"balance", "version"}, {}));
  const errors::Error gone = TransferOptimistic(Round(1, 2), WithRecord(), 3, 7, 1);
  EXPECT_EQ(Classify(gone), FailureClass::kInconsistency) << gone.Message();
  EXPECT_NE(gone.Message().find("[lost rows]"), std::string::npos) << gone.Message();
  EXPECT_EQ(server->Texts().back(), "ROLLBACK");

  // A source that cannot pay: nothing written, nothing recorded.
  server->On(std::string(kRead), Both(2, 0, 4, 1000));
  server->ClearStatements();
  EXPECT_FALSE(TransferOptimistic(Round(1, 3), WithRecord(), 3, 7, 1));
  EXPECT_EQ(server->Texts(), (std::vector<std::string>{"BEGIN", std::string(kRead), "ROLLBACK"}));
}

// Two transfers that read account 3 at version 2 and both committed version 3: the second overwrote
// the first, named with both; a transfer that wrote below what was acknowledged before it began
// overwrote that. The lost updates are counted for the count at the end.
TEST_F(Optimistic, TwoCommitsOfOneVersionAreALostUpdate) {
  ASSERT_EQ(traces->Add("w1"), 1);
  ASSERT_EQ(traces->Add("w2"), 2);
  server->On(std::string(kRead), Both(2, 1000, 4, 1000));
  ASSERT_FALSE(TransferOptimistic(Round(1, 41), WithRecord(), 3, 7, 1));
  server->On("SELECT id, balance, version FROM accounts WHERE id IN (3, 5)",
             FakeResult::Rows({"id", "balance", "version"}, {{"3", "1000", "2"}, {"5", "1000", "0"}}));
  const errors::Error err = TransferOptimistic(Round(2, 7), WithRecord(), 3, 5, 1);
  ASSERT_EQ(Classify(err), FailureClass::kInconsistency) << err.Message();
  EXPECT_EQ(err.Message(),
            "[lost update]Inconsistency Detected: transfers w1/41 and w2/7 both read account 3 at version 2 and both "
            "committed version 3; the second overwrote the first");
  const LostUpdates* u = errors::As<LostUpdates>(err);
  ASSERT_NE(u, nullptr);
  ASSERT_EQ(u->found.size(), 1u);
  EXPECT_EQ(u->found[0].firstNode, "127.0.0.1:3306");
  EXPECT_LE(u->found[0].firstAt, u->found[0].secondAt);
  EXPECT_EQ(acked->LostUpdates(), 1u);
  // The first stays in the record.
  EXPECT_EQ(acked->Get(3).balance, 999);

  // Begun after version 6 was acknowledged on account 7, its read of version 4 wrote 5 over it.
  acked->Record(7, 6, 1003, 0, TraceBook::Tag(1, 50));
  const errors::Error over = TransferOptimistic(Round(2, 8), WithRecord(), 3, 7, 1);
  const LostUpdates* both = errors::As<LostUpdates>(over);
  ASSERT_NE(both, nullptr) << over.Message();
  ASSERT_EQ(both->found.size(), 2u);
  EXPECT_EQ(LostUpdateSentence(both->found[1]),
            "transfer w2/8 read account 7 at version 4 and committed version 5 over version 6 that an earlier "
            "acknowledged transfer had left; the second overwrote the first");
}

}  // namespace
}  // namespace transfer
