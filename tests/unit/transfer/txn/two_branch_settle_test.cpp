// A two-branch transfer whose prepare or commit fails, against a scripted server: in which order the
// branches are ended and on which session, what the settling sends, which branches are left for
// the next start, and which sessions the pool hands out again.
//
// Recovery commits a branch 2 that it finds without its branch 1. So branch 1 must never be rolled
// back while branch 2 may be prepared, and branch 2 must never commit before branch 1 surely has.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "pkg/transfer/failure/failure.h"
#include "pkg/transfer/txn/transfer.h"
#include "tests/unit/transfer/txn/fixture.h"

namespace transfer {
namespace {

using txntest::Fault;
using txntest::kUptime;
using txntest::Owner;
using txntest::ProcessList;

// "<session>: <statement>"; session n is the n-th dialled, its server id 100 + n.
std::string On(int session, const std::string& text) { return fmt::format("{}: {}", session, text); }

// What is sent from the first failing statement on: `before`; then, on a third session, the server
// checked for a restart, the session whose branch is in doubt (`lost`) ended and the branches
// listed; then `after`.
std::vector<std::string> Sent(std::vector<std::string> before, uint64_t lost, const std::vector<std::string>& after) {
  for (const std::string& s : {std::string(kUptime), Owner(lost, 103), fmt::format("KILL {}", lost),
                               ProcessList(lost), std::string("XA RECOVER")})
    before.push_back(On(3, s));
  before.insert(before.end(), after.begin(), after.end());
  return before;
}

const std::string kPrepare1 = "XA PREPARE 'XID_1000','1'", kPrepare2 = "XA PREPARE 'XID_1000','2'";
const std::string kCommit1 = "XA COMMIT 'XID_1000','1'", kCommit2 = "XA COMMIT 'XID_1000','2'";
const std::string kRollback1 = "XA ROLLBACK 'XID_1000','1'", kRollback2 = "XA ROLLBACK 'XID_1000','2'";
// The commit timestamp: the start takes 1000, the next draw follows the prepares.
const std::string kCommitSeq = "SET innodb_commit_seq = 1064";

FakeResult ReadOnly() {
  return FakeResult::ServerError(1290, "The MariaDB server is running with the --read-only option");
}

struct TwoBranches : txntest::TransferFixture {
  struct Case {
    std::string name;
    std::vector<Fault> faults;
    std::vector<std::pair<int64_t, int>> listed;  // what XA RECOVER shows once asked
    std::vector<std::string> sent;                // from the first failing statement to the end
    FailureClass cls;
    std::vector<std::string> left;  // the branches the one warning names; empty: no warning
    std::set<uint64_t> pooled;      // which of the two sessions (101, 102) the pool hands out again
    bool recorded = false;          // the move stays in the source of truth
    bool patient = false;           // keep_going
    bool stopAtFault = false;       // the run is stopped as the first fault strikes
    std::function<void(TwoBranches&)> setUp = nullptr;
  };

  void Run(const Case& c) {
    SCOPED_TRACE(c.name);
    server = mysql::FakeServer::New();
    pool = server->NewPool();
    pool->SetMaxIdleConns(16);  // every session given back stays, so that a test sees which were
    tso = std::make_shared<testsupport::CountingTSO>();
    truth = ssot::NewMemSsot(std::vector<ssot::Record>(10, ssot::Record{1000, 0}));
    log.Clear();
    TransferFixture::SetUp();
    conf.enable_cts = true;
    conf.enable_ssot = true;
    conf.keep_going = c.patient;
    server->On("XA RECOVER", txntest::Listing(c.listed));
    if (c.setUp) c.setUp(*this);
    auto [cctx, cancel] = context::WithCancel(ctx);
    mysql::FakeServer::Handler faults = txntest::Answering(c.faults);
    const std::string firstFault = c.faults.empty() ? "" : c.faults.front().text;
    server->SetHandler([&, cancel = cancel](const mysql::FakeStatement& s) {
      if (c.stopAtFault && s.text == firstFault) cancel();
      return faults(s);
    });

    const errors::Error err = TransferTwoXA(cctx, Base(), 3, 7, 1);
    ASSERT_TRUE(err) << "a failed round is never reported as a success";
    EXPECT_EQ(Classify(err), c.cls) << err.Message();

    std::vector<std::string> sent;
    for (const auto& s : server->Statements()) sent.push_back(On(s.conn, s.text));
    const auto from = std::find(sent.begin(), sent.end(), c.sent.front());
    EXPECT_THAT(std::vector<std::string>(from, sent.end()), ElementsAreArray(c.sent));

    const auto warned = log.Matching("left for the next start to end");
    if (c.left.empty()) {
      EXPECT_TRUE(warned.empty()) << warned.front();
    } else {
      ASSERT_EQ(warned.size(), 1u) << "one warning for the transfer";
      EXPECT_THAT(warned[0], HasSubstr(fmt::format("\"branches\": \"{}\"", fmt::join(c.left, "; "))));
    }

    EXPECT_EQ(BalanceAt(3, 5000), c.recorded ? 999 : 1000);

    // Every session the pool hands out now: idle ones first, then new ones.
    std::set<uint64_t> pooled;
    std::vector<mysql::PooledConn> taken;
    for (int i = 0; i < 8; i++) {
      auto conn = pool->Get(ctx);
      ASSERT_TRUE(conn);
      if (const uint64_t id = conn->SessionId(); id == 101 || id == 102) pooled.insert(id);
      taken.push_back(std::move(*conn));
    }
    EXPECT_EQ(pooled, c.pooled) << "a session whose branch may be prepared never goes back to the pool";
  }
};

TEST_F(TwoBranches, BranchOneIsRolledBackOnlyOnceBranchTwoIsProvenEnded) {
  const FakeResult lost = FakeResult::BadConn();
  const Case cases[] = {
      {"prepare of branch 1 lost, listed once its session is gone",
       {{kPrepare1, lost, 1}},
       {{1000, 1}},
       Sent({On(1, kPrepare1), On(2, "XA END 'XID_1000','2'"), On(2, kRollback2)}, 101, {On(3, kRollback1)}),
       FailureClass::kUnavailable,
       {},
       {102}},
      {"prepare of branch 1 lost, not listed once its session is gone",
       {{kPrepare1, lost, 1}},
       {},
       Sent({On(1, kPrepare1), On(2, "XA END 'XID_1000','2'"), On(2, kRollback2)}, 101, {}),
       FailureClass::kUnavailable,
       {},
       {102}},
      {"prepare of branch 2 lost, listed once its session is gone",
       {{kPrepare2, lost, 1}},
       {{1000, 1}, {1000, 2}},
       Sent({On(2, kPrepare2)}, 102, {On(3, kRollback2), On(1, kRollback1)}),
       FailureClass::kUnavailable,
       {},
       {101}},
      {"prepare of branch 2 lost, not listed once its session is gone",
       {{kPrepare2, lost, 1}},
       {{1000, 1}},
       Sent({On(2, kPrepare2)}, 102, {On(1, kRollback1)}),
       FailureClass::kUnavailable,
       {},
       {101}},
      {"prepare of branch 2 lost, its session cannot be ended: both left",
       {{kPrepare2, lost, 1},
        {"KILL 102", FakeResult::ServerError(1095, "You are not owner of thread 102")},
        {ProcessList(102), txntest::Count(1)}},
       {{1000, 1}},
       {On(2, kPrepare2), On(3, kUptime), On(3, Owner(102, 103)), On(3, "KILL 102"), On(3, ProcessList(102))},
       FailureClass::kUnavailable,
       {"'XID_1000','1'", "'XID_1000','2'"},
       {}},
      {"the run is stopped as the prepare of branch 2 is lost: nothing is waited for, both left",
       {{kPrepare2, lost, 1}},
       {{1000, 1}},
       {On(2, kPrepare2)},
       FailureClass::kUnavailable,
       {"'XID_1000','1'", "'XID_1000','2'"},
       {},
       false,
       false,
       true},
      {"a prepared branch that loses its session is reported as success",
       {{kRollback2, lost, 1}},
       {{1000, 1}, {1000, 2}},
       Sent({On(2, kRollback2)}, 102, {On(3, kRollback2), On(1, kRollback1)}),
       FailureClass::kError,
       {},
       {101},
       false,
       false,
       false,
       // The source of truth refuses the move (account 7 holds a later entry): both are undone.
       [](TwoBranches& t) { ASSERT_FALSE(t.truth->Transfer(7, 8, 1, int64_t{1} << 40)); }},
  };
  for (const Case& c : cases) Run(c);
}

TEST_F(TwoBranches, BranchTwoCommitsOnlyOnceBranchOneSurelyHas) {
  const FakeResult lost = FakeResult::BadConn();
  const Case cases[] = {
      {"commit of branch 1 lost, still listed: committed there, then branch 2",
       {{kCommit1, lost, 1}},
       {{1000, 1}, {1000, 2}},
       Sent({On(1, kCommit1)}, 101, {On(3, kCommitSeq), On(3, kCommit1), On(2, kCommitSeq), On(2, kCommit2)}),
       FailureClass::kIndeterminate,
       {},
       {102},
       true},
      {"commit of branch 1 lost, no longer listed: it committed, then branch 2",
       {{kCommit1, lost, 1}},
       {{1000, 2}},
       Sent({On(1, kCommit1)}, 101, {On(2, kCommitSeq), On(2, kCommit2)}),
       FailureClass::kIndeterminate,
       {},
       {102},
       true},
      {"commit of branch 1 refused, taken on another session",
       {{kCommit1, ReadOnly(), 1}},
       {{1000, 1}, {1000, 2}},
       Sent({On(1, kCommit1)}, 101, {On(3, kCommitSeq), On(3, kCommit1), On(2, kCommitSeq), On(2, kCommit2)}),
       FailureClass::kIndeterminate,
       {},
       {102},
       true},
      {"branch 2 commits after branch 1's commit failed: not without keep_going, both left",
       {{kCommit1, ReadOnly()}},
       {{1000, 1}, {1000, 2}},
       Sent({On(1, kCommit1)}, 101, {On(3, kCommitSeq), On(3, kCommit1)}),
       FailureClass::kIndeterminate,
       {"'XID_1000','1'", "'XID_1000','2'"},
       {},
       true},
      {"commit of branch 1 refused until read_only is lifted, with keep_going",
       {{kCommit1, ReadOnly(), 2}},
       {{1000, 1}, {1000, 2}},
       Sent({On(1, kCommit1)}, 101,
            {On(3, kCommitSeq), On(3, kCommit1),
             // The session that was refused may hold the branch: ended too, before the next listing.
             On(4, Owner(103, 104)), On(4, "KILL 103"), On(4, ProcessList(103)), On(4, "XA RECOVER"),
             On(4, kCommitSeq), On(4, kCommit1), On(2, kCommitSeq), On(2, kCommit2)}),
       FailureClass::kIndeterminate,
       {},
       {102},
       true,
       true},
      {"commit of branch 2 lost, still listed: committed there",
       {{kCommit2, lost, 1}},
       {{1000, 2}},
       Sent({On(2, kCommit2)}, 102, {On(3, kCommitSeq), On(3, kCommit2)}),
       FailureClass::kIndeterminate,
       {},
       {101},
       true},
      {"commit of branch 1 answered with a rollback and no longer listed: rolled back, so is branch 2",
       {{kCommit1, FakeResult::ServerError(1402, "XA_RBROLLBACK: Transaction branch was rolled back"), 1}},
       {{1000, 2}},
       Sent({On(1, kCommit1)}, 101, {On(2, kRollback2)}),
       FailureClass::kAborted,
       {},
       {102},
       true},
      {"commit of branch 2 refused, without keep_going: branch 2 left, which recovery commits",
       {{kCommit2, ReadOnly()}},
       {{1000, 2}},
       Sent({On(2, kCommit2)}, 102, {On(3, kCommitSeq), On(3, kCommit2)}),
       FailureClass::kIndeterminate,
       {"'XID_1000','2'"},
       {101},
       true},
  };
  for (const Case& c : cases) Run(c);
}

}  // namespace
}  // namespace transfer
