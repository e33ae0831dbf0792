// The quiescent check on the manual clock with the runner's real gate: it holds the transfers back,
// reads only once none is in flight, lets them go, and counts how long it held them; a transfer
// stuck in flight is reported, not waited for; and what a read with no transfer in flight proves.
#include "pkg/transfer/checks/check_quiesced.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "pkg/transfer/core/clock.h"
#include "pkg/transfer/failure/err.h"
#include "pkg/transfer/failure/failure.h"
#include "pkg/transfer/run/transfer_gate.h"
#include "tests/support/eventually.h"
#include "tests/support/manual_clock.h"
#include "tests/unit/transfer/checks/fixture.h"

using namespace std::chrono_literals;

namespace transfer {
namespace {

using testsupport::AccountRows;
using ::testing::HasSubstr;

struct Quiesced : checkstest::PluginFixture {
  TransferGate gate;
  std::shared_ptr<testsupport::ManualClock> clock = std::make_shared<testsupport::ManualClock>();
  std::unique_ptr<Metrics> metrics = std::make_unique<Metrics>();
  StatsShard* stats = metrics->Register("check_quiesced").AddShard();
  context::Context checkCtx = WithStats(WithClock(ctx, clock), stats);

  Quiesced() {
    conf->check_quiesced.interval = 5s;
    p.transferHold = &gate;
    p.acked = std::make_shared<Acked>(3, clock);
    server->OnPrefix("/*tid*/SELECT", AccountRows({{0, 95, 1}, {1, 105, 1}, {2, 100, 0}}));
    p.versionsAtStart = 0;
  }
  bool ReadSent() {
    for (const std::string& t : server->Texts()) {
      if (t.starts_with("/*tid*/SELECT")) return true;
    }
    return false;
  }
  PluginTotals Totals() const {
    PluginTotals t;
    stats->AddTo(t);
    return t;
  }
};

TEST_F(Quiesced, HoldsTheTransfersReadsOnceNoneIsInFlightAndLetsThemGo) {
  // One transfer in flight when the check comes.
  ASSERT_TRUE(gate.Enter(ctx));
  const QuiescedCheck check(p);
  std::atomic<bool> done{false};
  errors::Error err;
  std::thread round([&] {
    err = check(checkCtx, "tid");
    done = true;
  });
  // The pause between reads, then the hold: no new transfer starts, and nothing is read while
  // the one in flight goes on.
  ASSERT_TRUE(clock->AwaitSleepers(1));
  clock->Advance(5s);
  testsupport::Eventually([&] { return gate.Held(); });
  for (int i = 0; i < 3; i++) {
    ASSERT_TRUE(clock->AwaitSleepers(1));
    clock->Advance(1s);
  }
  EXPECT_FALSE(ReadSent());
  std::atomic<bool> entered{false};
  std::thread next([&] {
    GatePass pass(&gate, ctx);
    entered = !pass.Refused();
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(entered) << "a transfer started while the check held the gate";
  // The transfer in flight ends: the read follows, the gate opens.
  gate.Leave();
  ASSERT_TRUE(clock->StepUntil([&] { return done.load(); }));
  round.join();
  next.join();
  EXPECT_TRUE(entered);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_TRUE(ReadSent());
  EXPECT_FALSE(gate.Held());
  const PluginTotals t = Totals();
  EXPECT_EQ(t.holds, 1u);
  EXPECT_GE(t.held, 3s);
  EXPECT_LT(t.held, 4s);
  EXPECT_EQ(t.longestHold, t.held);
  EXPECT_EQ(t.checked, 1u);
}

TEST_F(Quiesced, ATransferStuckInFlightIsReportedAndTheTransfersGoOnUnread) {
  ASSERT_TRUE(gate.Enter(ctx));  // never leaves
  const QuiescedCheck check(p, 30s);
  const errors::Error err = clock->Drive([&] { return check(checkCtx, "tid"); });
  EXPECT_TRUE(IsReadFailure(err));
  EXPECT_EQ(Classify(err), FailureClass::kUnavailable);
  EXPECT_FALSE(EndsRun(err, Classify(err), false)) << "a stuck transfer is no reason to end the run";
  EXPECT_THAT(err.Message(), HasSubstr("check_quiesced found no quiescent moment: 1 transfer was still in flight "
                                       "30.0s after the transfers were held back"));
  EXPECT_FALSE(ReadSent());
  EXPECT_FALSE(gate.Held());
  const PluginTotals t = Totals();
  EXPECT_EQ(t.holds, 1u);
  EXPECT_GE(t.held, 30s);
  gate.Leave();
}

TEST_F(Quiesced, AStopDuringThePauseOrTheWaitEndsTheRoundAndOpensTheGate) {
  ASSERT_TRUE(gate.Enter(ctx));
  auto [stopCtx, stop] = context::WithCancel(checkCtx);
  const QuiescedCheck check(p);
  std::thread round([&, stopCtx = stopCtx] { (void)check(stopCtx, "tid"); });
  ASSERT_TRUE(clock->AwaitSleepers(1));
  clock->Advance(5s);
  testsupport::Eventually([&] { return gate.Held(); });
  stop();
  round.join();
  EXPECT_FALSE(gate.Held());
  EXPECT_FALSE(ReadSent());
  gate.Leave();
}

// What a read with no transfer in flight holds the server to.
TEST_F(Quiesced, AQuiescentReadMustShowEveryTransferWholeAndEveryAcknowledgement) {
  auto read = [](std::vector<std::array<int64_t, 3>> rows) {
    Accounts out;
    for (auto [id, balance, version] : rows) out.push_back({id, balance, version});
    return out;
  };
  // Two transfers acknowledged: 0 -> 1 then 1 -> 0 (versions 1 and 2 on both), from a start at 0.
  p.acked->Record(0, 2, 100);
  p.acked->Record(1, 2, 100);
  p.acked->CountCommitted();
  p.acked->CountCommitted();
  EXPECT_FALSE(JudgeQuiescent(read({{0, 100, 2}, {1, 100, 2}, {2, 100, 0}}), p, clock->Now()));

  // The total off: the transfers' rows and the total, as every check.
  EXPECT_TRUE(
      errors::As<TotalNotMatchError>(JudgeQuiescent(read({{0, 101, 2}, {1, 100, 2}, {2, 100, 0}}), p, clock->Now())));
  // The total whole, but one account's version moved alone: half of a transfer.
  const errors::Error odd = JudgeQuiescent(read({{0, 100, 2}, {1, 100, 2}, {2, 100, 1}}), p, clock->Now());
  ASSERT_TRUE(errors::As<Anomaly>(odd));
  EXPECT_EQ(errors::As<Anomaly>(odd)->kind, "odd_versions");
  EXPECT_THAT(odd.Message(), HasSubstr("[atomicity]Inconsistency Detected: with no transfer in flight the accounts' "
                                       "versions add up to 5, +5 from start-up's 0"));
  // An acknowledged commit missing: the account is a version behind what it left.
  clock->Advance(7s);
  const errors::Error lost = JudgeQuiescent(read({{0, 100, 1}, {1, 100, 1}, {2, 100, 0}}), p, clock->Now());
  ASSERT_TRUE(errors::As<LostCommits>(lost)) << lost.Message();
  ASSERT_EQ(errors::As<LostCommits>(lost)->found.size(), 2u);
  EXPECT_EQ(errors::As<LostCommits>(lost)->found[0].readStart, 7s) << "judged on the run's clock";
  // Fewer transfers held than acknowledged, each account at what was last acknowledged on it.
  p.acked->CountCommitted();
  const errors::Error missing = JudgeQuiescent(read({{0, 100, 2}, {1, 100, 2}, {2, 100, 0}}), p, clock->Now());
  ASSERT_TRUE(errors::As<MissingTransfers>(missing)) << missing.Message();
  EXPECT_EQ(errors::As<MissingTransfers>(missing)->held, 2);
  // On a cluster that is not causal another node may not have applied it yet: not judged there.
  p.nodes = 2;
  EXPECT_FALSE(JudgeQuiescent(read({{0, 100, 1}, {1, 100, 1}, {2, 100, 0}}), p, clock->Now()));
}

}  // namespace
}  // namespace transfer
