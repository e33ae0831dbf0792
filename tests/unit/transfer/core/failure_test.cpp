// Which class each failure falls in, which ends the run in each mode, and how the last line words
// it: the decisions the runner and main take from failure.h alone.
#include "pkg/transfer/core/failure.h"

#include <gtest/gtest.h>

#include "pkg/mysql/errors.h"
#include "pkg/transfer/core/err.h"

using namespace std::chrono_literals;

namespace transfer {
namespace {

errors::Error Server(uint16_t n) { return mysql::NewServerError(n, "HY000", "x"); }
errors::Error Lost(const errors::Error& detail) { return mysql::NewBadConn(detail); }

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
      {"missing table", Server(1146), FailureClass::kError},
      {"access denied", Server(1045), FailureClass::kError},
      {"a fault of the driver", errors::New("failed to update ssot"), FailureClass::kError},
      {"a snapshot refused as too old", NewSnapshotTooOldError(5), FailureClass::kError},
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
      {"unavailable", mysql::NewClientError(2003, "down"), true, false},
      {"indeterminate", MarkCommitSent(Lost(mysql::NewClientError(2013, "lost"))), true, false},
      {"a check that could not read", ReadFailed("read leader failed", Server(1146)), false, false},
      {"error", Server(1146), true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FailureClass cls = Classify(c.err);
    EXPECT_EQ(EndsRun(c.err, cls, false), c.endsWithoutKeepGoing);
    EXPECT_EQ(EndsRun(c.err, cls, true), c.endsWithKeepGoing);
  }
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
