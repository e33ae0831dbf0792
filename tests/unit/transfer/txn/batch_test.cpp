// With sessions that take several statements per packet (batchStatements), a transfer sends the
// same statements in the same order as one statement per packet, only fewer packets: the start with
// the first statement, the two updates of one transaction together. Whatever fails, the round ends
// with the same error, of the same class, having left the same record behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "pkg/transfer/failure/failure.h"
#include "pkg/transfer/observe/journal.h"
#include "pkg/transfer/txn/transfer.h"
#include "tests/unit/transfer/txn/fixture.h"

namespace transfer {
namespace {

using mysql::FakeResult;
using ::testing::ElementsAre;

enum class Kind { kSimple, kBasic, kOnePhase, kTwoXA };

std::string Update(int64_t amount, int64_t id) {
  return fmt::format("UPDATE accounts SET balance = balance + {}, version = version + 1 where id = {}", amount, id);
}

const std::string kBothLocked = "SELECT id, balance, version FROM accounts WHERE id IN (3, 7) FOR UPDATE";

FakeResult BothRows(int64_t srcBalance) {
  return FakeResult::Rows({"id", "balance", "version"}, {{"3", std::to_string(srcBalance), "4"}, {"7", "1000", "8"}});
}

// What a round left: its error and the error's class, every statement sent ("<session>: <text>"),
// and what the journal and the source of truth hold afterwards.
struct Outcome {
  std::string err;
  FailureClass cls = FailureClass::kError;
  std::vector<std::string> statements;
  size_t journaled = 0;
  int64_t srcBalance = 0;
  // Statements that shared a packet, as "<first>+<second>[+...]".
  std::vector<std::string> packets;
};

struct Batches : txntest::TransferFixture {
  Outcome Run(Kind k, bool batches, const std::vector<std::pair<std::string, FakeResult>>& answers,
              int64_t srcBalance = 1000) {
    server = mysql::FakeServer::New();
    server->SetBatches(batches);
    pool = server->NewPool();
    tso = std::make_shared<testsupport::CountingTSO>();
    truth = ssot::NewMemSsot(std::vector<ssot::Record>(10, ssot::Record{1000, 0}));
    server->On(kBothLocked, BothRows(srcBalance));
    server->On("SELECT balance, version FROM accounts WHERE id = 3 FOR UPDATE",
               FakeResult::Rows({"balance", "version"}, {{std::to_string(srcBalance), "4"}}));
    server->On("SELECT balance, version FROM accounts WHERE id = 7",
               FakeResult::Rows({"balance", "version"}, {{"1001", "9"}}));
    server->OnPrefix("XA RECOVER", txntest::Listing({}));
    server->OnPrefix("SELECT COUNT(*) FROM information_schema.PROCESSLIST", txntest::Count(0));
    for (const auto& [text, answer] : answers) server->On(text, answer);

    Services b = Base();
    auto journal = std::make_shared<Journal>(8);
    b.journal = journal;
    errors::Error err;
    switch (k) {
      case Kind::kSimple:
        err = TransferSimple(ctx, b, 3, 7, 1);
        break;
      case Kind::kBasic:
        err = TransferXA(ctx, b, 3, 7, 1, false);
        break;
      case Kind::kOnePhase:
        err = TransferXA(ctx, b, 3, 7, 1, true);
        break;
      case Kind::kTwoXA:
        err = TransferTwoXA(ctx, b, 3, 7, 1);
        break;
    }
    Outcome out;
    if (err) {
      out.err = err.Message();
      out.cls = Classify(err);
    }
    int packet = 0;
    for (const mysql::FakeStatement& s : server->Statements()) {
      out.statements.push_back(fmt::format("{}: {}", s.conn, s.text));
      if (s.packet == 0) continue;
      if (s.packet == packet) {
        out.packets.back() += "+" + s.text;
      } else {
        out.packets.push_back(s.text);
      }
      packet = s.packet;
    }
    out.journaled = journal->Entries().size();
    auto rec = truth->Query(3, std::numeric_limits<int64_t>::max() / 2);
    out.srcBalance = rec ? rec->Balance : -1;
    ExpectAllConnectionsBack();
    return out;
  }
};

constexpr Kind kKinds[] = {Kind::kSimple, Kind::kBasic, Kind::kOnePhase, Kind::kTwoXA};

const char* NameOf(Kind k) {
  switch (k) {
    case Kind::kSimple:
      return "simple";
    case Kind::kBasic:
      return "basic";
    case Kind::kOnePhase:
      return "one phase";
    case Kind::kTwoXA:
      break;
  }
  return "two branches";
}

TEST_F(Batches, OneTransactionSendsItsStartWithTheLockingReadAndBothUpdatesInOnePacket) {
  struct Case {
    Kind kind;
    std::vector<std::string> packets;
  };
  const Case cases[] = {
      {Kind::kSimple, {"BEGIN+" + kBothLocked, Update(-1, 3) + "+" + Update(1, 7)}},
      {Kind::kBasic, {"XA START 'XID_1000','0'+" + kBothLocked, Update(-1, 3) + "+" + Update(1, 7)}},
      {Kind::kOnePhase, {"XA START 'XID_1000','0'+" + kBothLocked, Update(-1, 3) + "+" + Update(1, 7)}},
      // Two sessions: each statement waits for the other session's, so nothing is batched.
      {Kind::kTwoXA, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(NameOf(c.kind));
    const Outcome plain = Run(c.kind, false, {}), batched = Run(c.kind, true, {});
    EXPECT_EQ(plain.err, "");
    EXPECT_EQ(batched.statements, plain.statements);
    EXPECT_EQ(batched.packets, c.packets);
    EXPECT_TRUE(plain.packets.empty());
    EXPECT_EQ(batched.journaled, 1u);
    EXPECT_EQ(batched.srcBalance, plain.srcBalance);
  }
  // The timestamp statements of enable_cts go with the start.
  conf.enable_cts = true;
  EXPECT_THAT(Run(Kind::kSimple, true, {}).packets,
              ElementsAre("BEGIN+SET innodb_snapshot_seq = 1000+" + kBothLocked, Update(-1, 3) + "+" + Update(1, 7)));
}

TEST_F(Batches, AFailureAnywhereEndsTheRoundAsItDoesOneStatementAPacket) {
  const FakeResult deadlock = FakeResult::ServerError(1213, "Deadlock found when trying to get lock");
  const FakeResult lockWait = FakeResult::ServerError(1205, "Lock wait timeout exceeded");
  const FakeResult rmfail = FakeResult::ServerError(1399, "XAER_RMFAIL: the command cannot be executed");
  struct Case {
    std::string name;
    std::vector<Kind> kinds;
    std::vector<std::pair<std::string, FakeResult>> answers;
    int64_t srcBalance = 1000;
  };
  const std::vector<Case> cases = {
      {"BEGIN refused", {Kind::kSimple}, {{"BEGIN", FakeResult::ServerError(1105, "unknown")}}},
      {"BEGIN's connection lost", {Kind::kSimple}, {{"BEGIN", FakeResult::BadConn()}}},
      {"XA START refused", {Kind::kBasic, Kind::kOnePhase}, {{"XA START 'XID_1000','0'", rmfail}}},
      {"XA START's connection lost", {Kind::kBasic, Kind::kOnePhase}, {{"XA START 'XID_1000','0'", FakeResult::BadConn()}}},
      {"locking read deadlocked", {Kind::kSimple, Kind::kBasic, Kind::kOnePhase}, {{kBothLocked, deadlock}}},
      {"locking read's connection lost", {Kind::kSimple, Kind::kBasic}, {{kBothLocked, FakeResult::BadConn()}}},
      {"first update timed out", {Kind::kSimple, Kind::kBasic, Kind::kTwoXA}, {{Update(-1, 3), lockWait}}},
      {"second update deadlocked", {Kind::kSimple, Kind::kOnePhase, Kind::kTwoXA}, {{Update(1, 7), deadlock}}},
      {"second update's connection lost", {Kind::kSimple, Kind::kBasic}, {{Update(1, 7), FakeResult::BadConn()}}},
      {"second update found no row", {Kind::kSimple, Kind::kBasic}, {{Update(1, 7), FakeResult::Ok(0)}}},
      {"insufficient balance", {Kind::kSimple, Kind::kBasic, Kind::kOnePhase}, {}, 0},
      {"COMMIT's answer lost", {Kind::kSimple}, {{"COMMIT", FakeResult::BadConn()}}},
      {"XA PREPARE refused", {Kind::kBasic}, {{"XA PREPARE 'XID_1000','0'", rmfail}}},
  };
  for (const Case& c : cases) {
    for (Kind k : c.kinds) {
      SCOPED_TRACE(fmt::format("{}: {}", NameOf(k), c.name));
      const Outcome plain = Run(k, false, c.answers, c.srcBalance), batched = Run(k, true, c.answers, c.srcBalance);
      EXPECT_EQ(batched.err, plain.err);
      EXPECT_EQ(batched.cls, plain.cls);
      EXPECT_EQ(batched.statements, plain.statements);
      EXPECT_EQ(batched.journaled, plain.journaled);
      EXPECT_EQ(batched.srcBalance, plain.srcBalance);
    }
  }
}

// The one difference: an update that finds no row is no failure to the server, so the other update
// of its packet runs too; the round still fails as a lost row and rolls both back.
TEST_F(Batches, AnUpdateThatFindsNoRowLetsTheOtherOfItsPacketRunBeforeTheRollback) {
  const std::vector<std::pair<std::string, FakeResult>> gone = {{Update(-1, 3), FakeResult::Ok(0)}};
  const Outcome plain = Run(Kind::kSimple, false, gone), batched = Run(Kind::kSimple, true, gone);
  EXPECT_EQ(batched.err, plain.err);
  EXPECT_EQ(batched.cls, FailureClass::kInconsistency);
  EXPECT_THAT(plain.statements, ElementsAre("1: BEGIN", "1: " + kBothLocked, "1: " + Update(-1, 3), "1: ROLLBACK"));
  EXPECT_THAT(batched.statements,
              ElementsAre("1: BEGIN", "1: " + kBothLocked, "1: " + Update(-1, 3), "1: " + Update(1, 7), "1: ROLLBACK"));
  EXPECT_EQ(batched.journaled, 0u);
}

}  // namespace
}  // namespace transfer
