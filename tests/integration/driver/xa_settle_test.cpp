// Settling an XA branch on a real MariaDB while its statement is still running on its own session,
// held up by a backup that blocks commits: the session is ended first, and only then is XA
// RECOVER believed.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <sstream>
#include <thread>

#include "pkg/mysql/pool.h"
#include "pkg/transfer/core/config.h"
#include "pkg/transfer/run/prepare.h"
#include "pkg/transfer/txn/recover.h"
#include "pkg/transfer/txn/xa_settle.h"
#include "tests/integration/driver/on_mariadb.h"

using namespace std::chrono_literals;

namespace transfer {
namespace {

struct SettleOnMariaDB : OnMariaDB {
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(OnMariaDB::SetUp());
    ASSERT_NO_FATAL_FAILURE(PrepareBank(4, 100));
  }
  // A case that failed may leave its branch prepared, which would hold the next case's table.
  void TearDown() override {
    for (const char* xid : {"'XID_61','2'", "'XID_62','1'"}) (void)db->Exec(ctx, std::string("XA ROLLBACK ") + xid);
  }
  // Waits until session `id` is shown waiting for the backup lock.
  void AwaitBackupWait(uint64_t id) {
    for (int i = 0; i < 200; i++) {
      int64_t n = 0;
      ASSERT_FALSE(db->QueryRow(ctx,
                                "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = ? AND STATE LIKE "
                                "'Waiting for backup lock'",
                                id)
                       .Scan(n));
      if (n == 1) return;
      std::this_thread::sleep_for(10ms);
    }
    FAIL() << "session " << id << " never waited for the backup lock";
  }
  // Sends `statement` on `branch` from a thread of its own and returns once the server shows it
  // waiting behind the backup; the thread is joined before `branch` goes.
  std::thread SendStuck(mysql::PooledConn& branch, std::string statement) {
    std::thread sending([this, &branch, statement = std::move(statement)] { (void)branch.Exec(ctx, statement); });
    AwaitBackupWait(branch.SessionId());
    return sending;
  }
};

TEST_F(SettleOnMariaDB, ASessionsIdIsKnownWithoutAskingTheServer) {
  auto conn = db->Get(ctx);
  ASSERT_TRUE(conn);
  uint64_t asked = 0;
  ASSERT_FALSE(conn->QueryRow(ctx, "SELECT CONNECTION_ID()").Scan(asked));
  EXPECT_EQ(conn->SessionId(), asked);
  EXPECT_NE(asked, 0u);
}

TEST_F(SettleOnMariaDB, APrepareStillWaitingOnItsSessionIsEndedBeforeXaRecoverIsBelieved) {
  auto backup = BlockCommits();
  ASSERT_TRUE(backup) << backup.error().Message();
  auto branch = Branch("'XID_61','2'", "UPDATE accounts SET balance = balance + 1 WHERE id = 1", false);
  ASSERT_TRUE(branch) << branch.error().Message();
  const uint64_t id = branch->SessionId();
  // Its client gives up on the answer (a read timeout, say); the server goes on waiting.
  std::thread preparing = SendStuck(*branch, "XA PREPARE 'XID_61','2'");

  auto settled = SettleBranch(ctx, *db, {.id = {61, 2}, .sessionId = id, .commit = false, .commitTs = std::nullopt});
  ASSERT_TRUE(settled.has_value()) << settled.error().Message();
  EXPECT_EQ(*settled, BranchEnd::kNotPrepared);

  // Had the prepare gone on, the branch would be listed once the backup lets commits through.
  Exec(*backup, "BACKUP STAGE END");
  preparing.join();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = " + std::to_string(id)), 0);
  auto listed = db->Query(ctx, "XA RECOVER");
  ASSERT_TRUE(listed) << listed.error().Message();
  EXPECT_FALSE(listed->Next()) << "the branch was prepared after all";
  EXPECT_EQ(Scalar("SELECT SUM(balance) FROM accounts"), 400);
}

// A run killed between its two prepares, while branch 2's XA PREPARE still waits behind a backup:
// the next start's recovery must end that statement before it rolls back the lone branch 1, or a
// branch 2 prepares alone and a later start commits it as the rest of a committed transfer.
TEST_F(SettleOnMariaDB, RecoveryEndsAPrepareStillWaitingBeforeRollingBackALoneBranchOne) {
  auto first = Branch("'XID_62','1'", "UPDATE accounts SET balance = balance - 1 WHERE id = 0", true);
  ASSERT_TRUE(first) << first.error().Message();
  // The run is gone; its prepared branch 1 outlives its session.
  first->Discard();
  first->Close();
  auto backup = BlockCommits();
  ASSERT_TRUE(backup) << backup.error().Message();
  auto second = Branch("'XID_62','2'", "UPDATE accounts SET balance = balance + 1 WHERE id = 1", false);
  ASSERT_TRUE(second) << second.error().Message();
  const uint64_t id = second->SessionId();
  std::thread preparing = SendStuck(*second, "XA PREPARE 'XID_62','2'");

  // Recovery's own XA ROLLBACK waits for the backup too: it ends once the waiting prepare is gone.
  std::future<errors::Result<Recovered>> recovering = std::async(std::launch::async, [&] { return RecoverAll(ctx, *db); });
  for (int i = 0; i < 1000 && Scalar("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = " +
                                     std::to_string(id)) != 0;
       i++) {
    std::this_thread::sleep_for(10ms);
  }
  Exec(*backup, "BACKUP STAGE END");
  preparing.join();
  const errors::Result<Recovered> recovered = recovering.get();
  ASSERT_TRUE(recovered) << recovered.error().Message();
  std::this_thread::sleep_for(200ms);
  auto listed = db->Query(ctx, "XA RECOVER");
  ASSERT_TRUE(listed) << listed.error().Message();
  while (listed->Next()) {
    int64_t format = 0, g = 0, b = 0;
    std::string data;
    ASSERT_FALSE(listed->Scan(format, g, b, data));
    ADD_FAILURE() << "left prepared: " << data << "; rolled back " << recovered->rolledBack << ", attached "
                  << recovered->attached.size();
  }
  EXPECT_EQ(Scalar("SELECT SUM(balance) FROM accounts"), 400);
}

TEST_F(SettleOnMariaDB, ACommitStillWaitingOnItsSessionIsFinishedOnAnother) {
  auto branch = Branch("'XID_62','1'", "UPDATE accounts SET balance = balance - 1 WHERE id = 2", true);
  ASSERT_TRUE(branch) << branch.error().Message();
  auto backup = BlockCommits();
  ASSERT_TRUE(backup) << backup.error().Message();
  const uint64_t id = branch->SessionId();
  std::thread committing = SendStuck(*branch, "XA COMMIT 'XID_62','1'");
  // Commits go through again a moment after the settling has ended the first session.
  std::thread ending([&] {
    std::this_thread::sleep_for(1s);
    Exec(*backup, "BACKUP STAGE END");
  });

  auto settled = SettleBranch(ctx, *db, {.id = {62, 1}, .sessionId = id, .commit = true, .commitTs = std::nullopt});
  committing.join();
  ending.join();
  ASSERT_TRUE(settled.has_value()) << settled.error().Message();
  EXPECT_EQ(*settled, BranchEnd::kCommitted) << "a killed XA COMMIT leaves its branch prepared";
  EXPECT_EQ(Scalar("SELECT balance FROM accounts WHERE id = 2"), 99);
  auto listed = db->Query(ctx, "XA RECOVER");
  ASSERT_TRUE(listed) << listed.error().Message();
  EXPECT_FALSE(listed->Next());
}

}  // namespace
}  // namespace transfer
