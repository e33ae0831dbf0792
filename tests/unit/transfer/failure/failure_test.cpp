// Which class each failure falls in, which ends the run in each mode, and how the last line words
// it: the decisions the runner and main take from failure.h alone.
#include "pkg/transfer/failure/failure.h"

#include <gtest/gtest.h>

#include <vector>

#include "pkg/mysql/errors.h"
#include "pkg/transfer/failure/err.h"

using namespace std::chrono_literals;

namespace transfer {
namespace {

errors::Error Server(uint16_t n) { return mysql::NewServerError(n, "HY000", "x"); }
errors::Error Lost(const errors::Error& detail) { return mysql::NewBadConn(detail); }
// A number this driver gives no meaning, with the standard's SQLSTATE of a serialization failure.
errors::Error Serialization() { return mysql::NewServerError(9999, "40001", "could not serialize"); }

TEST(FailureClasses, EachFailureFromItsErrorChainAndStatement) {
  const errors::Error lostClient = Lost(mysql::NewClientError(2013, "Lost connection to server during query"));
  struct Case {
    std::string name;
    errors::Error err;
    FailureClass want;
  };
  const Case cases[] = {
      {"total", NewTotalNotMatchError({1, {}, 9, 10}), FailureClass::kInconsistency},
      {"wrapped check report", errors::Wrap(NewInconsistency("check ssot failed"), "[t]check failed"),
       FailureClass::kInconsistency},
      {"deadlock", Server(1213), FailureClass::kAborted},
      {"deadlock at COMMIT", errors::Wrap(MarkCommitSent(Server(1213)), "failed to commit"), FailureClass::kAborted},
      {"lock wait timeout", errors::Wrap(Server(1205), "update balance failed"), FailureClass::kAborted},
      {"node not ready", Server(1047), FailureClass::kAborted},
      {"read-only during a failover", Server(1290), FailureClass::kAborted},
      {"no node of a sequential DSN takes writes: nothing began",
       errors::Wrap(errors::NewWithPayload(Server(1290).Message(), mysql::NoWritableNode{}, Server(1290)),
                    "new connection failed"),
       FailureClass::kUnavailable},
      {"XA branch rolled back", Server(1614), FailureClass::kAborted},
      {"session killed before its commit", Lost(Server(1927)), FailureClass::kAborted},
      {"connection refused", mysql::NewClientError(2003, "Can't connect"), FailureClass::kUnavailable},
      {"too many connections", Server(1040), FailureClass::kUnavailable},
      {"lost before the commit", errors::Wrap(lostClient, "update balance failed"), FailureClass::kUnavailable},
      {"a broken session used again", errors::Wrap(mysql::ErrConnDone(), "x"), FailureClass::kUnavailable},
      {"shutdown", Lost(Server(1053)), FailureClass::kUnavailable},
      {"gave up", NewGaveUp(5min, Server(2013)), FailureClass::kUnavailable},
      {"lost at COMMIT", errors::Wrap(MarkCommitSent(lostClient), "failed to commit"), FailureClass::kIndeterminate},
      {"killed at COMMIT", MarkCommitSent(Lost(Server(1927))), FailureClass::kIndeterminate},
      {"killed, the socket not yet seen closed", Server(1927), FailureClass::kAborted},
      {"idle session closed by the server", Server(4031), FailureClass::kUnavailable},
      {"group replication rollback", Server(3101), FailureClass::kAborted},
      {"group replication hook", Server(3100), FailureClass::kAborted},
      {"certification rollback at COMMIT", MarkCommitSent(Server(3101)), FailureClass::kAborted},
      {"a row changed since the snapshot", Server(1020), FailureClass::kAborted},
      {"a serialization failure, by its SQLSTATE", Serialization(), FailureClass::kAborted},
      {"a serialization failure at COMMIT", MarkCommitSent(Serialization()), FailureClass::kAborted},
      {"an unknown number with another SQLSTATE", mysql::NewServerError(9999, "HY000", "x"), FailureClass::kError},
      {"read-only at COMMIT", MarkCommitSent(Server(1290)), FailureClass::kIndeterminate},
      {"read-only mode at COMMIT", MarkCommitSent(Server(1836)), FailureClass::kIndeterminate},
      {"error during COMMIT", MarkCommitSent(Server(1180)), FailureClass::kIndeterminate},
      {"interrupted COMMIT", MarkCommitSent(Server(1317)), FailureClass::kIndeterminate},
      {"node not ready at COMMIT", MarkCommitSent(Server(1047)), FailureClass::kIndeterminate},
      {"an unknown error at COMMIT", MarkCommitSent(Server(1105)), FailureClass::kIndeterminate},
      {"a number only in a text", errors::New("proxy: Error 1213 deadlock"), FailureClass::kError},
      {"missing table", Server(1146), FailureClass::kError},
      {"access denied", Server(1045), FailureClass::kError},
      {"a fault of the driver", errors::New("failed to update ssot"), FailureClass::kError},
      {"a snapshot refused as too old", NewSnapshotTooOldError(5), FailureClass::kError},
      // A sharded front (Spider) over backends that come and go.
      {"the front could not reach a backend", Server(1429), FailureClass::kUnavailable},
      {"the front could not reach a backend at COMMIT", MarkCommitSent(Server(1429)), FailureClass::kIndeterminate},
      {"a backend went away", errors::Wrap(Server(12701), "update balance failed"), FailureClass::kUnavailable},
      {"a backend went away at COMMIT", MarkCommitSent(Server(12701)), FailureClass::kIndeterminate},
      {"a backend went away at XA COMMIT",
       errors::Wrap(MarkCommitSent(errors::Wrap(Server(12701), "XA COMMIT 'XID_1','0' failed")), "failed to commit"),
       FailureClass::kIndeterminate},
      {"the session's XA id still recorded at COMMIT: rolled back", MarkCommitSent(Server(12605)),
       FailureClass::kAborted},
      {"an XA id the front recovered", Server(1440), FailureClass::kUnavailable},
      {"an XA id the front recovered, at COMMIT", MarkCommitSent(Server(1440)), FailureClass::kIndeterminate},
      {"two backends on one address", Server(12606), FailureClass::kError},
      {"a Spider comment that does not parse", Server(12501), FailureClass::kError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ClassName(Classify(c.err)), ClassName(c.want));
  }
}

TEST(FailureClasses, MarksKeepTheMessage) {
  const errors::Error cause = Server(1213);
  EXPECT_EQ(MarkCommitSent(cause).Message(), cause.Message());
  EXPECT_TRUE(CommitWasSent(errors::Wrap(MarkCommitSent(cause), "failed to commit")));
  EXPECT_FALSE(CommitWasSent(cause));
  EXPECT_FALSE(MarkCommitSent(errors::Error()));
  const errors::Error read = ReadFailed("create conn failed", mysql::NewClientError(2003, "down"));
  EXPECT_EQ(read.Message(), "create conn failed: client error 2003: down");
  EXPECT_TRUE(IsReadFailure(errors::Wrap(read, "outer")));
  EXPECT_EQ(Classify(read), FailureClass::kUnavailable);
}

TEST(FailureClasses, WhatEndsTheRunInEachMode) {
  struct Case {
    std::string name;
    errors::Error err;
    bool endsWithoutKeepGoing, endsWithKeepGoing;
  };
  const Case cases[] = {
      {"inconsistency", NewInconsistency("x"), true, true},
      {"inconsistency a check reports on a read", ReadFailed("x", NewInconsistency("y")), true, true},
      {"deadlock", Server(1213), false, false},
      {"deadlock at COMMIT", MarkCommitSent(Server(1213)), false, false},
      {"lock wait timeout", Server(1205), true, false},
      // The loser of first-committer-wins: refused so that the winner's update is not lost.
      {"a row changed since the snapshot", errors::Wrap(Server(1020), "update balance failed"), false, false},
      {"a serialization failure", Serialization(), false, false},
      {"unavailable", mysql::NewClientError(2003, "down"), true, false},
      {"indeterminate", MarkCommitSent(Lost(mysql::NewClientError(2013, "lost"))), true, false},
      {"a check that could not reach the server", ReadFailed("read leader failed", mysql::NewClientError(2003, "down")),
       false, false},
      {"a check whose read the server refuses for good", ReadFailed("read leader failed", Server(1146)), true, true},
      {"a check whose login is refused", ReadFailed("create trx failed", Server(1045)), true, true},
      {"error", Server(1146), true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FailureClass cls = Classify(c.err);
    EXPECT_EQ(EndsRun(c.err, cls, false), c.endsWithoutKeepGoing);
    EXPECT_EQ(EndsRun(c.err, cls, true), c.endsWithKeepGoing);
  }
}

// The table's columns must agree with each other: the words are read as what the class means.
TEST(ServerErrorTable, RowsAgreeWithTheirClass) {
  for (const ServerErrorRow& row : ServerErrors()) {
    SCOPED_TRACE(row.number);
    EXPECT_EQ(FindServerError(row.number), &row);
    EXPECT_FALSE(row.happened.empty());
    if (row.rolledBack) {
      EXPECT_EQ(row.cls, FailureClass::kAborted);
    }
    if (row.branchGone) {
      EXPECT_TRUE(row.rolledBack);
    }
    EXPECT_NE(row.cls, FailureClass::kInconsistency);
    EXPECT_NE(row.cls, FailureClass::kIndeterminate);  // only a commit's answer makes one
  }
  EXPECT_EQ(FindServerError(1105), nullptr);
  EXPECT_TRUE(XaBranchGone(errors::Wrap(Server(1614), "XA END failed")));
  EXPECT_FALSE(XaBranchGone(Server(1397)));
  EXPECT_TRUE(XaBranchUnknown(Server(1397)));
  EXPECT_TRUE(LostConnection(Server(4031)));
  EXPECT_FALSE(LostConnection(Server(1290)));
  // A front session whose XA id is taken is of no further use: a new one gets a new id.
  EXPECT_TRUE(LostConnection(Server(12605)));
  EXPECT_TRUE(LostConnection(Server(1440)));
  // One whose backend went away is not: the next transaction opens new links to the backends.
  EXPECT_FALSE(LostConnection(Server(12701)));
  EXPECT_FALSE(LostConnection(Server(1429)));
}

// The named questions read their column of the table: the errors that answer yes, and near ones
// that do not. The first server error of the chain answers; a number in a text is none.
TEST(ServerErrors, NamedQuestionsReadTheirColumn) {
  struct Case {
    const char* question;
    bool (*asks)(const errors::Error&);
    std::vector<errors::Error> yes, no;
  };
  const Case cases[] = {
      {"deadlock or conflict", DeadlockOrConflict,
       {Server(1020), Server(1213), Server(1614), Server(3100), Server(3101), Serialization()},
       {Server(1205), Server(1402), Server(1613), Server(1180), errors::New("Error 1213 (40001): in a text")}},
      {"lock wait", LockWaitTimedOut, {Server(1205)}, {Server(1213), Server(1317)}},
      {"branch unknown", XaBranchUnknown, {Server(1397)}, {Server(1402), Server(1440)}},
      {"snapshot too old", SnapshotRefusedAsTooOld, {Server(5013)}, {Server(1020), Serialization()}},
      {"no such table", NoSuchTable, {Server(1146)}, {Server(1142), Server(1412)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.question);
    for (const errors::Error& err : c.yes) {
      EXPECT_TRUE(c.asks(err)) << err.Message();
      EXPECT_TRUE(c.asks(errors::Wrap(err, "failed to commit"))) << err.Message();
    }
    for (const errors::Error& err : c.no) EXPECT_FALSE(c.asks(err)) << err.Message();
  }
}

TEST(ServerErrorTable, FlashbackRefusalsByTheServersText) {
  const struct {
    errors::Error err;
    bool refused;
  } cases[] = {
      {mysql::NewServerError(1105, "HY000", "Snapshot too old: below the purge horizon"), true},
      {mysql::NewServerError(1412, "HY000", "Flashback failed: The definition of the table required by the flashback "
                                            "query has changed"),
       true},
      {mysql::NewServerError(1412, "HY000", "The definition of the table required by the flashback query has changed"),
       true},
      {errors::Wrap(mysql::NewServerError(1105, "HY000", "The snapshot to find is out of range, please adjust scn "
                                                         "history configuration"),
                    "failed to query"),
       true},
      {mysql::NewServerError(1105, "HY000", "snapshot too old"), false},  // matched as written
      {errors::New("proxy: Snapshot too old"), false},                   // no server said so
  };
  for (const auto& c : cases) EXPECT_EQ(FlashbackMomentRefused(c.err), c.refused) << c.err.Message();
}

TEST(FailureClasses, TheLastLineSaysWhatHappened) {
  const struct {
    errors::Error err;
    std::string want;
  } cases[] = {
      {Server(1290), "Test stopped (aborted: the server is read-only), no inconsistency found:"},
      {MarkCommitSent(Server(1290)),
       "Test stopped (indeterminate: the server is read-only at a commit, whose outcome is unknown), no "
       "inconsistency found:"},
      {Server(1146), "Test stopped (error: an account table is missing), no inconsistency found:"},
      {Server(1105), "Test stopped (error: the server refused a statement), no inconsistency found:"},
      {errors::New("failed to update ssot"), "Test stopped (error: a failure no retry would mend), no inconsistency found:"},
      {NewGaveUp(1ns, Server(1040)), "Test stopped (unavailable: no transfer round succeeded for 1ns), no "
                                     "inconsistency found:"},
      {NewGaveUp(5min, {}), "Test stopped (unavailable: no transfer round completed for 5m0s), no inconsistency found:"},
      {Lost(mysql::NewClientError(2013, "lost")),
       "Test stopped (unavailable: the server could not be reached), no inconsistency found:"},
      {errors::NewWithPayload("x", mysql::NoWritableNode{}, Server(1290)),
       "Test stopped (unavailable: no node of the DSN takes writes), no inconsistency found:"},
      {Server(12701), "Test stopped (unavailable: a backend of the front went away), no inconsistency found:"},
      {MarkCommitSent(Server(12701)),
       "Test stopped (indeterminate: a backend of the front went away at a commit, whose outcome is unknown), no "
       "inconsistency found:"},
  };
  for (const auto& c : cases) EXPECT_EQ(Verdict(c.err), c.want) << c.err.Message();
}

TEST(FailureClasses, OnlyAnInconsistencyIsATestFailure) {
  EXPECT_EQ(Verdict(NewTotalNotMatchError({1, {}, 9, 10})), "Test failed.");
  const std::string unavailable = Verdict(Lost(mysql::NewClientError(2013, "lost")));
  EXPECT_EQ(unavailable, "Test stopped (unavailable: the server could not be reached), no inconsistency found:");
  for (const errors::Error& err : {Server(1205), MarkCommitSent(Lost(Server(2013))), Server(1146)}) {
    EXPECT_EQ(Verdict(err).find("Test failed"), std::string::npos) << err.Message();
  }
  EXPECT_EQ(NewGaveUp(5min, errors::New("client error 2003: down")).Message(),
            "unavailable for 5m0s: no transfer round succeeded in that time; the last failure: client error 2003: "
            "down");
}

}  // namespace
}  // namespace transfer
