// A transfer against what was acknowledged before it began: a locking read that found an account
// below an acknowledged commit, and then committed, is a lost commit; what it left is recorded;
// transfers whose outcome stays unknown are counted apart and never recorded.
#include "pkg/transfer/txn/acknowledged.h"

#include <gtest/gtest.h>

#include <atomic>

#include "pkg/transfer/failure/err.h"
#include "pkg/transfer/failure/failure.h"
#include "pkg/transfer/observe/journal.h"
#include "pkg/transfer/observe/round_tag.h"
#include "pkg/transfer/txn/transfer.h"
#include "tests/unit/transfer/txn/fixture.h"

namespace transfer {
namespace {

// The two rows of a transfer from 3 to 7 as its locking read finds them.
FakeResult Both(int64_t v3, int64_t b3, int64_t v7, int64_t b7) {
  return FakeResult::Rows({"id", "balance", "version"},
                          {{"3", std::to_string(b3), std::to_string(v3)}, {"7", std::to_string(b7), std::to_string(v7)}});
}

struct AcknowledgedCommits : txntest::TransferFixture {
  std::shared_ptr<Acked> acked = std::make_shared<Acked>(10);
  Services WithAcked() {
    Services s = Base();
    s.acked = acked;
    s.journal = std::make_shared<Journal>();
    return s;
  }
};

TEST_F(AcknowledgedCommits, ALockingReadBelowAnAcknowledgedCommitIsALostCommit) {
  const struct {
    std::string name;
    Acked::State before;  // of account 7
    int64_t readVersion, readBalance;
    bool lost;
  } cases[] = {
      {"nothing acknowledged", {}, 4, 1000, false},
      {"the acknowledged state itself", {.version = 4, .balance = 1000}, 4, 1000, false},
      {"past it", {.version = 4, .balance = 1000}, 6, 990, false},
      {"below it: the commit was lost", {.version = 4, .balance = 1000}, 3, 1001, true},
      {"at it with another balance", {.version = 4, .balance = 1000}, 4, 1002, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    acked = std::make_shared<Acked>(10);
    if (c.before.version >= 0) acked->Record(7, c.before.version, c.before.balance);
    server->On("SELECT id, balance, version FROM accounts WHERE id IN (3, 7) FOR UPDATE",
               Both(2, 1000, c.readVersion, c.readBalance));
    const errors::Error err = TransferSimple(ctx, WithAcked(), 3, 7, 1);
    ASSERT_EQ(bool(err), c.lost) << err.Message();
    // Committed either way: what it left is recorded, and it counts as acknowledged.
    EXPECT_EQ(acked->Get(7).version, std::max(c.before.version, c.readVersion + 1));
    EXPECT_EQ(acked->Get(3).version, 3);
    EXPECT_EQ(acked->Committed(), 1u);
    if (!c.lost) continue;
    EXPECT_EQ(Classify(err), FailureClass::kInconsistency);
    const LostCommits* lost = errors::As<LostCommits>(err);
    ASSERT_NE(lost, nullptr);
    ASSERT_EQ(lost->found.size(), 1u);
    EXPECT_EQ(lost->found[0].account, 7);
    EXPECT_EQ(lost->found[0].readVersion, c.readVersion);
    EXPECT_EQ(lost->found[0].acked.version, c.before.version);
    EXPECT_TRUE(lost->byTransfer);
  }
}

// Judged against what was acknowledged when the transfer began: an acknowledgement that comes while
// it runs (its own lock wait ended by that commit, say) is no promise to it.
TEST_F(AcknowledgedCommits, OnlyWhatWasAcknowledgedBeforeTheTransferBeganCounts) {
  server->SetHandler([&](const mysql::FakeStatement& s) -> std::optional<FakeResult> {
    if (s.text != "SELECT id, balance, version FROM accounts WHERE id IN (3, 7) FOR UPDATE") return std::nullopt;
    acked->Record(7, 9, 500);  // acknowledged to another worker while this one waited
    return Both(2, 1000, 4, 1000);
  });
  EXPECT_FALSE(TransferSimple(ctx, WithAcked(), 3, 7, 1));
}

// The lost-update rule is for transfers that read without locking: two locking transfers that left
// one version keep the rules they had (a lost commit where the second began after the first's
// acknowledgement, nothing at the commit where it began before), and count no lost update.
TEST_F(AcknowledgedCommits, LockingTransfersKeepTheirRulesWhenTwoLeaveOneVersion) {
  std::atomic<uint64_t> tag{TraceBook::Tag(1, 2)};
  const context::Context round = WithRoundTag(ctx, &tag);
  // Begun before the first was acknowledged: its locking read is no promise broken at its commit.
  server->SetHandler([&](const mysql::FakeStatement& s) -> std::optional<FakeResult> {
    if (s.text != "SELECT id, balance, version FROM accounts WHERE id IN (3, 7) FOR UPDATE") return std::nullopt;
    acked->Record(3, 3, 999, 0, TraceBook::Tag(1, 1));
    acked->Record(7, 5, 1001, 0, TraceBook::Tag(1, 1));
    return Both(2, 1000, 4, 1000);
  });
  EXPECT_FALSE(TransferSimple(round, WithAcked(), 3, 7, 1));
  server->SetHandler(nullptr);
  server->On("SELECT id, balance, version FROM accounts WHERE id IN (3, 7) FOR UPDATE", Both(2, 1000, 4, 1000));
  // Begun after it: the lost commit it always was.
  tag = TraceBook::Tag(1, 3);
  const errors::Error err = TransferSimple(round, WithAcked(), 3, 7, 1);
  EXPECT_NE(errors::As<LostCommits>(err), nullptr) << err.Message();
  EXPECT_EQ(errors::As<LostUpdates>(err), nullptr);
  EXPECT_EQ(acked->LostUpdates(), 0u);
}

TEST_F(AcknowledgedCommits, AnUnknownOutcomeIsCountedApartAndNotRecorded) {
  server->On("SELECT id, balance, version FROM accounts WHERE id IN (3, 7) FOR UPDATE", Both(2, 1000, 4, 1000));
  server->On("COMMIT", FakeResult::BadConn());
  const Services s = WithAcked();
  const errors::Error err = TransferSimple(ctx, s, 3, 7, 1);
  EXPECT_EQ(Classify(err), FailureClass::kIndeterminate);
  EXPECT_EQ(acked->Committed(), 0u);
  EXPECT_EQ(acked->InDoubt(), 1u);
  EXPECT_EQ(acked->Get(7).version, -1);
  ASSERT_EQ(s.journal->Entries().size(), 1u);
  EXPECT_TRUE(s.journal->Entries()[0].inDoubt);
}

}  // namespace
}  // namespace transfer
