// The transfer body against a scripted server: the locking order, the outcomes that are not
// failures, and the clean-up on every way out.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "pkg/transfer/core/router.h"
#include "pkg/transfer/failure/failure.h"
#include "pkg/transfer/failure/server_errors.h"
#include "pkg/transfer/txn/transfer.h"
#include "tests/unit/transfer/txn/fixture.h"

namespace transfer {
namespace {

std::string Update(std::string_view table, int64_t amount, int64_t id) {
  return fmt::format("UPDATE {} SET balance = balance + {}, version = version + 1 where id = {}", table, amount, id);
}

std::string Read(std::string_view table, int64_t id) {
  return fmt::format("SELECT balance FROM {} WHERE id = {} FOR UPDATE", table, id);
}

// Two branches on two sessions, started, with the statements of the start cleared: session 1
// carries the source account, session 2 the destination.
struct Core : txntest::Fixture {
  mysql::PooledConn conn1 = Conn(), conn2 = Conn();
  XATrx trx1 = NewXATrxWithBranch(ctx, *tso, conn1, conf, 1);
  XATrx trx2 = NewXATrxWithBranch(ctx, *tso, conn2, conf, 2);

  void SetUp() override {
    server->OnPrefix("SELECT balance", txntest::Balance(1000));
    ASSERT_FALSE(trx1.StartWithTs(1000));
    ASSERT_FALSE(trx2.StartWithTs(1000));
    server->ClearStatements();
  }

  errors::Result<bool> Move(int64_t src, int64_t dst, const PointFunc& router) {
    return TransferInternal(ctx, trx1, trx2, src, dst, 1, dst < src, router);
  }
  errors::Result<bool> Move(int64_t src, int64_t dst) { return Move(src, dst, RoutePoint(conf)); }
};

TEST_F(Core, TheLowerIdIsLockedFirst) {
  Config split;
  split.for_mysql = true;
  split.partitions = 4;
  struct Case {
    int64_t src, dst;
    const Config& layout;
    std::vector<std::string> want;  // "<session>: <statement>"
  };
  const Case cases[] = {
      {7, 3, conf, {"2: " + Update("accounts", 1, 3), "1: " + Read("accounts", 7), "1: " + Update("accounts", -1, 7)}},
      {3, 7, conf, {"1: " + Read("accounts", 3), "1: " + Update("accounts", -1, 3), "2: " + Update("accounts", 1, 7)}},
      {6, 5, split,
       {"2: " + Update("accounts_000001", 1, 5), "1: " + Read("accounts_000002", 6),
        "1: " + Update("accounts_000002", -1, 6)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} -> {}", c.src, c.dst));
    server->ClearStatements();
    auto ok = Move(c.src, c.dst, RoutePoint(c.layout));
    ASSERT_TRUE(ok.has_value()) << ok.error().Message();
    EXPECT_TRUE(*ok);
    std::vector<std::string> got;
    for (const auto& s : server->Statements()) got.push_back(fmt::format("{}: {}", s.conn, s.text));
    EXPECT_THAT(got, ElementsAreArray(c.want));
  }
  EXPECT_THAT(log.Matching("Will rollback"), IsEmpty());
}

TEST_F(Core, InsufficientBalanceRollsBackAndIsNoFailure) {
  server->On(Read("accounts", 7), txntest::Balance(0));
  auto ok = Move(7, 3);
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_FALSE(*ok);
  // The credit already sent to account 3 is undone by the rollback of its branch.
  EXPECT_THAT(server->TextsOf(2), ElementsAre(Update("accounts", 1, 3), "XA END 'XID_1000','2'",
                                              "XA ROLLBACK 'XID_1000','2'"));
  EXPECT_THAT(server->TextsOf(1), ElementsAre(Read("accounts", 7), "XA END 'XID_1000','1'",
                                              "XA ROLLBACK 'XID_1000','1'"));
  auto info = log.Matching("insufficient balance");
  ASSERT_THAT(info, SizeIs(1));
  EXPECT_THAT(info[0], HasSubstr("\tINFO\t"));
  EXPECT_THAT(info[0], HasSubstr(R"({"balance": 0, "required": 1})"));
  auto rb = log.Matching("Will rollback trx.");
  ASSERT_THAT(rb, SizeIs(2));
  EXPECT_THAT(rb[0], HasSubstr(R"({"trx": "[XATrx: 'XID_1000','1']"})"));
  EXPECT_THAT(rb[1], HasSubstr(R"({"trx": "[XATrx: 'XID_1000','2']"})"));
}

TEST_F(Core, ADeadlockReportedByTheServerRollsBackAndIsRetriedInEveryMode) {
  server->On(Read("accounts", 3), FakeResult::ServerError(1213, "Deadlock found when trying to get lock"));
  auto ok = Move(3, 7);
  ASSERT_FALSE(ok.has_value());
  // Counted as aborted, and the runner retries it whether or not the run rides through faults.
  EXPECT_EQ(Classify(ok.error()), FailureClass::kAborted);
  EXPECT_FALSE(EndsRun(ok.error(), FailureClass::kAborted, false));
  EXPECT_THAT(server->TextsOf(1), ElementsAre(Read("accounts", 3), "XA END 'XID_1000','1'",
                                              "XA ROLLBACK 'XID_1000','1'"));
  EXPECT_THAT(server->TextsOf(2), ElementsAre("XA END 'XID_1000','2'", "XA ROLLBACK 'XID_1000','2'"));
  auto rb = log.Matching("Will rollback trx.");
  ASSERT_THAT(rb, SizeIs(2));
  EXPECT_THAT(rb[0], HasSubstr(R"("trx": "[XATrx: 'XID_1000','1']")"));
  EXPECT_THAT(rb[0], HasSubstr("Deadlock found"));
}

TEST_F(Core, CancellationDuringTheReadIsReturnedWithoutRollback) {
  auto [cctx, cancel] = context::WithCancel(ctx);
  mysql::PooledConn conn = Conn();
  XATrx trx = NewXATrx(cctx, *tso, conn, conf);
  ASSERT_FALSE(trx.StartWithTs(2000));
  server->SetHandler([&, cancel = cancel](const mysql::FakeStatement& s) -> std::optional<FakeResult> {
    if (!s.text.starts_with("SELECT")) return std::nullopt;
    cancel();  // the read is waiting on a lock when the run is stopped
    return FakeResult::Block();
  });
  server->ClearStatements();
  auto ok = TransferInternal(cctx, trx, trx, 3, 7, 1, false, RoutePoint(conf));
  ASSERT_FALSE(ok.has_value());
  EXPECT_TRUE(errors::Is(ok.error(), context::Canceled()));
  EXPECT_THAT(ok.error().Message(), StartsWith("read failed: "));
  EXPECT_THAT(server->Texts(), ElementsAre(Read("accounts", 3)));
  EXPECT_THAT(log.Matching("rollback"), IsEmpty());
}

TEST_F(Core, FailuresAreReturnedAfterRollingBackEachHandleOnce) {
  struct Case {
    std::string name;
    std::string failing;
    bool twoHandles;
    std::string want;
  };
  const Case cases[] = {
      {"update, one handle", Update("accounts", -1, 3), false,
       "update balance failed: Error 1205 (HY000): Lock wait timeout exceeded"},
      {"update, two handles", Update("accounts", 1, 7), true,
       "update balance failed: Error 1205 (HY000): Lock wait timeout exceeded"},
      {"missing row", "", true,
       "[lost rows]Inconsistency Detected: 1 account without a row in accounts, read under a transfer's row lock (3)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto srv = mysql::FakeServer::New();
    srv->OnPrefix("SELECT balance", c.failing.empty() ? FakeResult::Rows({"balance"}, {}) : txntest::Balance(5));
    if (!c.failing.empty()) srv->On(c.failing, FakeResult::ServerError(1205, "Lock wait timeout exceeded"));
    auto p = srv->NewPool();
    auto a = p->Get(ctx), b = p->Get(ctx);
    ASSERT_TRUE(a && b);
    XATrx t1 = NewXATrxWithBranch(ctx, *tso, *a, conf, 1), t2 = NewXATrxWithBranch(ctx, *tso, *b, conf, 2);
    Trx& second = c.twoHandles ? static_cast<Trx&>(t2) : t1;
    auto ok = TransferInternal(ctx, t1, second, 3, 7, 1, false, RoutePoint(conf));
    ASSERT_FALSE(ok.has_value());
    EXPECT_EQ(ok.error().Message(), c.want);
    int rollbacks = 0;
    for (const auto& s : srv->Statements()) rollbacks += s.text.starts_with("XA ROLLBACK");
    EXPECT_EQ(rollbacks, c.twoHandles ? 2 : 1);
    if (c.twoHandles) {
      EXPECT_THAT(srv->TextsOf(1).back(), StartsWith("XA ROLLBACK"));
      EXPECT_THAT(srv->TextsOf(2).back(), StartsWith("XA ROLLBACK"));
    }
  }
}

// Start-up found every account whole, so an account a transfer no longer finds, or finds holding a
// value no transfer leaves, is the server's doing: the round ends as an inconsistency naming it, and
// nothing commits.
TEST_F(Core, AnAccountTheBankHadThatATransferNoLongerFindsIsAnInconsistency) {
  const struct {
    std::string name;
    bool journal;
    FakeResult read;
    std::optional<FakeResult> update;
    std::string want;
  } cases[] = {
      {"locking read finds no row", false, FakeResult::Rows({"balance"}, {}), std::nullopt,
       "[lost rows]Inconsistency Detected: 1 account without a row in accounts, read under a transfer's row lock (3)"},
      {"NULL balance", false, FakeResult::Rows({"balance"}, {{std::nullopt}}), std::nullopt,
       "[impossible value]Inconsistency Detected: account 3 holds NULL as its balance in accounts, read under a "
       "transfer's row lock"},
      {"update finds no row", false, txntest::Balance(5), FakeResult::Ok(0),
       "[lost rows]Inconsistency Detected: 1 account without a row in accounts, which a transfer's update found "
       "empty (3)"},
      {"journal's read of both rows finds one", true,
       FakeResult::Rows({"id", "balance", "version"}, {{"3", "5", "1"}}), std::nullopt,
       "[lost rows]Inconsistency Detected: 1 account without a row in accounts, read under a transfer's row lock (7)"},
      // A fraction would be a column changed from INT, an error (read_test.cpp): a text stays impossible.
      {"journal's read finds no number", true,
       FakeResult::Rows({"id", "balance", "version"}, {{"3", "5", "1"}, {"7", "2,5", "1"}}), std::nullopt,
       "[impossible value]Inconsistency Detected: account 7 holds '2,5' as its balance in accounts, read under a "
       "transfer's row lock"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto srv = mysql::FakeServer::New();
    srv->OnPrefix("SELECT", c.read);
    if (c.update) srv->OnPrefix("UPDATE", *c.update);
    auto p = srv->NewPool();
    auto a = p->Get(ctx);
    ASSERT_TRUE(a);
    XATrx t = NewXATrx(ctx, *tso, *a, conf);
    MovedRows rows;
    auto moved = TransferInternal(ctx, t, t, 3, 7, 1, false, RoutePoint(conf), c.journal ? &rows : nullptr);
    ASSERT_FALSE(moved.has_value());
    EXPECT_EQ(moved.error().Message(), c.want);
    EXPECT_EQ(Classify(moved.error()), FailureClass::kInconsistency);
    EXPECT_THAT(srv->Texts().back(), StartsWith("XA ROLLBACK"));
  }
}

TEST_F(Core, AFailedRollbackIsLoggedUnlessTheRunIsStopping) {
  struct Case {
    std::string name;
    bool cancelDuringUpdate;
    bool sessionLost;  // the update's session breaks: the rollback then finds it closed, not cancelled
    size_t logged;
    int endError = 1399;       // what XA END in the rollback answers
    const char* level = "\tWARN\t";
  };
  // A node not ready for clients is a fault the round's own failure already names: debug only.
  const Case cases[] = {{"server refuses", false, false, 1},
                        {"node not ready", false, false, 1, 1047, "\tDEBUG\t"},
                        {"run stopping", true, false, 0},
                        {"session broken by the stop", true, true, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.Clear();
    auto [cctx, cancel] = context::WithCancel(ctx);
    auto srv = mysql::FakeServer::New();
    srv->OnPrefix("SELECT balance", txntest::Balance(5));
    srv->OnPrefix("XA END", FakeResult::ServerError(c.endError, "rmfail"));
    srv->SetHandler([&, cancel = cancel](const mysql::FakeStatement& s) -> std::optional<FakeResult> {
      if (!s.text.starts_with("UPDATE")) return std::nullopt;
      if (c.cancelDuringUpdate) cancel();  // the update itself fails on its own, not by the cancellation
      if (c.sessionLost) return FakeResult::BadConn();
      return FakeResult::ServerError(1205, "Lock wait timeout exceeded");
    });
    auto p = srv->NewPool();
    auto conn = p->Get(cctx);
    ASSERT_TRUE(conn);
    // A plain transaction's rollback reports a closed session; an XA one treats it as done.
    XATrx xa = NewXATrx(cctx, *tso, *conn, conf);
    SimpleTrx plain = NewSimpleTrx(cctx, *tso, *conn, conf);
    Trx& trx = c.sessionLost ? static_cast<Trx&>(plain) : static_cast<Trx&>(xa);
    auto ok = TransferInternal(cctx, trx, trx, 3, 7, 1, false, RoutePoint(conf));
    ASSERT_FALSE(ok.has_value());
    EXPECT_THAT(ok.error().Message(), StartsWith(c.sessionLost ? "update balance failed: driver: bad connection"
                                                                : "update balance failed: Error 1205"));
    auto failed = log.Matching("Rollback trx failed.");
    ASSERT_THAT(failed, SizeIs(c.logged));
    if (c.logged) {
      // Never ERROR: a failed rollback does not end the run.
      EXPECT_THAT(failed[0], HasSubstr(c.level));
      EXPECT_THAT(failed[0], HasSubstr(fmt::format("XA END in rollback failed: Error {}", c.endError)));
    }
  }
}

}  // namespace
}  // namespace transfer
