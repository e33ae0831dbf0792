// With a journal, every transfer kind reads the versions it leaves under its row locks (one
// transaction: both rows in one locking read; two branches: the destination read back) and notes
// the committed move with its round's tag; what it does not commit stays out; without a journal
// the statements are the ones sent before there was one.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "pkg/transfer/observe/journal.h"
#include "pkg/transfer/observe/round_tag.h"
#include "pkg/transfer/txn/transfer.h"
#include "tests/unit/transfer/txn/fixture.h"

namespace transfer {
namespace {

enum class Kind { kSimple, kBasic, kOnePhase, kTwoXA };

const char* NameOf(Kind k) {
  constexpr const char* kNames[] = {"transfer_simple", "transfer_basic", "transfer_one_phase", "transfer_two_xa"};
  return kNames[static_cast<size_t>(k)];
}

std::string Update(int64_t amount, int64_t id) {
  return fmt::format("UPDATE accounts SET balance = balance + {}, version = version + 1 where id = {}", amount, id);
}

FakeResult BalanceVersion(int64_t balance, int64_t version) {
  return FakeResult::Rows({"balance", "version"}, {{std::to_string(balance), std::to_string(version)}});
}

std::string BothLocked(int64_t src, int64_t dst) {
  return fmt::format("SELECT id, balance, version FROM accounts WHERE id IN ({}, {}) FOR UPDATE", std::min(src, dst),
                     std::max(src, dst));
}

// The rows of both accounts as one transaction reads them before the move, in id order.
FakeResult BothRows(int64_t src, int64_t srcBalance, int64_t dst) {
  std::vector<std::vector<std::optional<std::string>>> rows = {{std::to_string(src), std::to_string(srcBalance), "4"},
                                                               {std::to_string(dst), "1000", "8"}};
  if (dst < src) std::swap(rows[0], rows[1]);
  return FakeResult::Rows({"id", "balance", "version"}, rows);
}

struct JournalStatements : txntest::TransferFixture {
  std::shared_ptr<Journal> journal = std::make_shared<Journal>(8);
  std::atomic<uint64_t> round{TraceBook::Tag(3, 17)};

  // A fresh server per case, so that the sessions are numbered from 1: the source's branch is 1,
  // and so is the only session of the one-session kinds.
  void Fresh(int64_t src, int64_t dst) {
    server = mysql::FakeServer::New();
    pool = server->NewPool();
    tso = std::make_shared<testsupport::CountingTSO>();
    truth = ssot::NewMemSsot(std::vector<ssot::Record>(10, ssot::Record{1000, 0}));
    journal = std::make_shared<Journal>(8);
    conf.enable_ssot = true;
    server->OnPrefix("SELECT balance", txntest::Balance(1000));
    server->On(fmt::format("SELECT balance, version FROM accounts WHERE id = {} FOR UPDATE", src),
               BalanceVersion(1000, 4));
    server->On(fmt::format("SELECT balance, version FROM accounts WHERE id = {}", dst), BalanceVersion(1001, 9));
    server->On(BothLocked(src, dst), BothRows(src, 1000, dst));
  }

  errors::Error Run(Kind k, int64_t src, int64_t dst, bool withJournal) {
    Services b = Base();
    if (withJournal) b.journal = journal;
    const context::Context c = WithRoundTag(ctx, &round);
    switch (k) {
      case Kind::kSimple:
        return TransferSimple(c, b, src, dst, 1);
      case Kind::kBasic:
        return TransferXA(c, b, src, dst, 1, false);
      case Kind::kOnePhase:
        return TransferXA(c, b, src, dst, 1, true);
      case Kind::kTwoXA:
        return TransferTwoXA(c, b, src, dst, 1);
    }
    return errors::New("no such kind");
  }

  // The body of the round, "<session>: <statement>", in the order the server got it.
  std::vector<std::string> Body() {
    std::vector<std::string> out;
    for (const auto& s : server->Statements()) {
      if (s.text.starts_with("SELECT") || s.text.starts_with("UPDATE"))
        out.push_back(fmt::format("{}: {}", s.conn, s.text));
    }
    return out;
  }
};

// The statements of a move from src to dst; the destination's session is 2 for two branches.
std::vector<std::string> Want(Kind k, int64_t src, int64_t dst, bool withJournal) {
  const std::string s = "1: ", d = k == Kind::kTwoXA ? "2: " : "1: ";
  const std::string read = withJournal
                               ? fmt::format("SELECT balance, version FROM accounts WHERE id = {} FOR UPDATE", src)
                               : fmt::format("SELECT balance FROM accounts WHERE id = {} FOR UPDATE", src);
  std::vector<std::string> out;
  if (withJournal && k != Kind::kTwoXA) {
    return {s + BothLocked(src, dst), s + Update(-1, src), s + Update(1, dst)};
  }
  // The lower id is locked first.
  if (dst < src) out.push_back(d + Update(1, dst));
  out.push_back(s + read);
  out.push_back(s + Update(-1, src));
  if (dst > src) out.push_back(d + Update(1, dst));
  if (withJournal) out.push_back(d + fmt::format("SELECT balance, version FROM accounts WHERE id = {}", dst));
  return out;
}

constexpr Kind kKinds[] = {Kind::kSimple, Kind::kBasic, Kind::kOnePhase, Kind::kTwoXA};

TEST_F(JournalStatements, ACommittedMoveIsReadBackAndNotedWithItsRoundTag) {
  for (Kind k : kKinds) {
    for (auto [src, dst] : {std::pair<int64_t, int64_t>{3, 7}, {7, 3}}) {
      SCOPED_TRACE(fmt::format("{} {} -> {}", NameOf(k), src, dst));
      Fresh(src, dst);
      ASSERT_FALSE(Run(k, src, dst, true));
      EXPECT_THAT(Body(), ElementsAreArray(Want(k, src, dst, true)));
      const std::vector<Journal::Entry> got = journal->Entries();
      ASSERT_EQ(got.size(), 1u);
      const Journal::Entry& e = got[0];
      EXPECT_EQ(e.tag, TraceBook::Tag(3, 17));
      EXPECT_EQ(e.src, src);
      EXPECT_EQ(e.dst, dst);
      EXPECT_EQ(e.amount, 1);
      // Both accounts' balance and version after the move.
      EXPECT_EQ(e.srcBalance, 999);
      EXPECT_EQ(e.srcVersion, 5);
      EXPECT_EQ(e.dstBalance, 1001);
      EXPECT_EQ(e.dstVersion, 9);
      // Kinds that report to the source of truth give it the same tag.
      if (k != Kind::kSimple) {
        auto h = truth->Around(src, std::numeric_limits<int64_t>::max(), 1, 0);
        ASSERT_TRUE(h.has_value());
        ASSERT_EQ(h->entries.size(), 1u);
        EXPECT_EQ(h->entries[0].tag, TraceBook::Tag(3, 17));
        EXPECT_EQ(h->entries[0].counterpart, dst);
      }
      ExpectAllConnectionsBack();
    }
  }
}

TEST_F(JournalStatements, WithoutAJournalTheStatementsAreTheOldOnes) {
  for (Kind k : kKinds) {
    for (auto [src, dst] : {std::pair<int64_t, int64_t>{3, 7}, {7, 3}}) {
      SCOPED_TRACE(fmt::format("{} {} -> {}", NameOf(k), src, dst));
      Fresh(src, dst);
      ASSERT_FALSE(Run(k, src, dst, false));
      EXPECT_THAT(Body(), ElementsAreArray(Want(k, src, dst, false)));
      EXPECT_THAT(journal->Entries(), IsEmpty());
    }
  }
}

TEST_F(JournalStatements, WhatIsNotCommittedIsNotNoted) {
  struct Case {
    Kind kind;
    std::string failing;  // the statement refused with a deadlock; "" for an insufficient balance
  };
  const Case cases[] = {
      {Kind::kSimple, "COMMIT"},
      {Kind::kSimple, ""},
      {Kind::kBasic, "XA PREPARE 'XID_1000','0'"},
      {Kind::kBasic, ""},
      {Kind::kOnePhase, "XA COMMIT 'XID_1000','0' ONE PHASE"},
      {Kind::kTwoXA, "XA PREPARE 'XID_1000','1'"},
      {Kind::kTwoXA, "XA PREPARE 'XID_1000','2'"},
      {Kind::kTwoXA, ""},
      // The read of the versions itself fails: the round is rolled back.
      {Kind::kSimple, "SELECT id, balance, version FROM accounts WHERE id IN (3, 7) FOR UPDATE"},
      {Kind::kTwoXA, "SELECT balance, version FROM accounts WHERE id = 7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}: {}", NameOf(c.kind), c.failing.empty() ? "insufficient balance" : c.failing));
    Fresh(3, 7);
    if (c.failing.empty()) {
      server->On("SELECT balance, version FROM accounts WHERE id = 3 FOR UPDATE", BalanceVersion(0, 4));
      server->On(BothLocked(3, 7), BothRows(3, 0, 7));
      EXPECT_FALSE(Run(c.kind, 3, 7, true));
    } else {
      server->On(c.failing, FakeResult::ServerError(1213, "Deadlock found when trying to get lock"));
      EXPECT_TRUE(Run(c.kind, 3, 7, true));
    }
    EXPECT_THAT(journal->Entries(), IsEmpty());
    ExpectAllConnectionsBack();
  }
}

// A COMMIT whose outcome is unknown may have applied: what it would have left is noted, marked in
// doubt, so that a diagnosis can say "unknown" instead of accusing the server of an outside write.
TEST_F(JournalStatements, ACommitWhoseOutcomeIsUnknownIsNotedInDoubt) {
  const struct {
    std::string name;
    FakeResult answer;
    bool noted;
  } cases[] = {
      {"answer lost", FakeResult::BadConn(), true},
      {"read-only at the commit", FakeResult::ServerError(1290, "read-only"), true},
      {"rolled back by a deadlock", FakeResult::ServerError(1213, "Deadlock"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh(3, 7);
    server->On("COMMIT", c.answer);
    EXPECT_TRUE(Run(Kind::kSimple, 3, 7, true));
    const std::vector<Journal::Entry> got = journal->Entries();
    ASSERT_EQ(got.size(), c.noted ? 1u : 0u);
    if (c.noted) {
      EXPECT_TRUE(got[0].inDoubt);
      EXPECT_EQ(got[0].srcVersion, 5);
      EXPECT_EQ(got[0].dstVersion, 9);
    }
  }
}

}  // namespace
}  // namespace transfer
