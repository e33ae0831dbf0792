// The verdict of what the shards behind a sharded front hold once a run ended: a bank that is not
// whole because a shard holds half of a transfer the front decided to commit, or because a shard
// lost its part of one, told with the shard, the branch and the front's decision.
#include "pkg/transfer/run/shard_evidence.h"

#include <gtest/gtest.h>

#include "pkg/transfer/failure/err.h"
#include "pkg/transfer/failure/failure.h"
#include "pkg/transfer/run/summary.h"
#include "tests/support/manual_clock.h"

namespace transfer {
namespace {

ShardState Shard(int n, int64_t balance, std::vector<ShardBranchState> branches = {}) {
  return {.number = n, .name = "127.0.0." + std::to_string(n + 1) + ":3306", .rows = 2, .balance = balance,
          .versions = 4, .error = "", .branches = std::move(branches)};
}

ShardBranchState Branch(std::string id, FrontDecision d, std::vector<std::string> members = {}) {
  const char* status = d == FrontDecision::kCommit ? "COMMIT" : d == FrontDecision::kNotYet ? "NOT YET" : "PREPARED";
  return {std::move(id), false, {d, status, std::move(members)}};
}

struct JudgeCase {
  std::string name;
  std::vector<ShardState> shards;
  std::string verdict;  // empty: none
};

class JudgeShardsCases : public ::testing::TestWithParam<JudgeCase> {};

TEST_P(JudgeShardsCases, NameTheShardTheBranchAndTheFrontsDecision) {
  Config conf;
  conf.row_count = 6;
  conf.initial_balance = 100;
  const errors::Error err = JudgeShards(GetParam().shards, conf);
  EXPECT_EQ(err.Message(), GetParam().verdict);
  if (!GetParam().verdict.empty()) {
    EXPECT_EQ(Classify(err), FailureClass::kInconsistency);
    EXPECT_EQ(Verdict(err), "Test failed.");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Shards, JudgeShardsCases,
    ::testing::Values(
        JudgeCase{"whole", {Shard(1, 201), Shard(2, 199), Shard(3, 200)}, ""},
        // A branch left prepared whose transfer did not reach the total (the front's NOT YET: no
        // shard committed) is named in the figures, not a fault of the bank.
        JudgeCase{"whole with a branch held", {Shard(1, 200), Shard(2, 200, {Branch("'50','1',1", FrontDecision::kNotYet)}),
                                               Shard(3, 200)}, ""},
        JudgeCase{"half committed, its other part named by the front's members",
                  {Shard(1, 201), Shard(2, 200, {Branch("'2e','1',1", FrontDecision::kCommit,
                                                        {"127.0.0.2:3306", "127.0.0.3:3306"})}),
                   Shard(3, 200)},
                  "[atomicity] a transfer is half committed: shard 2 (127.0.0.3:3306) holds branch '2e','1',1 "
                  "prepared, which the front decided to commit; shard 1 (127.0.0.2:3306) committed its half (the "
                  "shards' accounts add up to 601, expected 600: difference +1)"},
        JudgeCase{"half committed, the members unknown",
                  {Shard(1, 200), Shard(2, 199, {Branch("'XID_7_ab12cd34','0',1", FrontDecision::kCommit)}),
                   Shard(3, 200)},
                  "[atomicity] a transfer is half committed: shard 2 (127.0.0.3:3306) holds branch "
                  "'XID_7_ab12cd34','0',1 prepared, which the front decided to commit; no other shard holds it "
                  "prepared: its other part committed (the shards' accounts add up to 599, expected 600: difference "
                  "-1)"},
        JudgeCase{"two halves",
                  {Shard(1, 203, {Branch("'31','1',1", FrontDecision::kCommit)}),
                   Shard(2, 200, {Branch("'32','1',1", FrontDecision::kCommit)}), Shard(3, 200)},
                  "[atomicity] 2 transfers are half committed: shard 1 (127.0.0.2:3306) holds branch '31','1',1 "
                  "prepared, which the front decided to commit; no other shard holds it prepared: its other part "
                  "committed; shard 2 (127.0.0.3:3306) holds branch '32','1',1 prepared, which the front decided to "
                  "commit; no other shard holds it prepared: its other part committed (the shards' accounts add up to "
                  "603, expected 600: difference +3)"},
        JudgeCase{"a part lost, nothing prepared",
                  {Shard(1, 202), Shard(2, 200), Shard(3, 200)},
                  "[atomicity] the shards' accounts add up to 602, expected 600: difference +2, and no shard holds a "
                  "branch the front decided to commit: the front committed a transfer's part on one shard, and "
                  "another shard lost its part"},
        JudgeCase{"a part lost beside a branch the front did not commit",
                  {Shard(1, 199), Shard(2, 200, {Branch("'50','1',1", FrontDecision::kNotYet)}), Shard(3, 200)},
                  "[atomicity] the shards' accounts add up to 599, expected 600: difference -1, and no shard holds a "
                  "branch the front decided to commit (1 other branch prepared): the front committed a transfer's "
                  "part on one shard, and another shard lost its part"},
        JudgeCase{"a shard not read: no verdict on part of the bank",
                  {Shard(1, 250), ShardState{.number = 2, .name = "127.0.0.3:3306", .rows = {}, .balance = {},
                                             .versions = {}, .error = "Error 2003", .branches = {}}},
                  ""}),
    [](const auto& info) {
      std::string n;
      for (char c : info.param.name) n += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return n;
    });

TEST(ShardLines, EachShardItsBranchesThenTheTotals) {
  const std::vector<ShardState> states = {
      Shard(1, 201), Shard(2, 199, {Branch("'2e','1',1", FrontDecision::kCommit)}),
      ShardState{.number = 3, .name = "127.0.0.4:3306", .rows = {}, .balance = {}, .versions = {},
                 .error = "Error 2003 (HY000): Can't connect", .branches = {}}};
  EXPECT_EQ(ShardLines(states),
            (std::vector<std::string>{
                "Shard 1 (127.0.0.2:3306): rows 2, balance 201, versions 4, prepared 0",
                "Shard 2 (127.0.0.3:3306): rows 2, balance 199, versions 4, prepared 1",
                "  shard 2 holds '2e','1',1 prepared, which the front decided to commit",
                "Shard 3 (127.0.0.4:3306): not read: Error 2003 (HY000): Can't connect",
            }));
  EXPECT_EQ(ShardLines({Shard(1, 201), Shard(2, 199)}).back(), "Shards in all: rows 4, balance 400, versions 8");
  EXPECT_EQ(PreparedOnShards(states), "shard 2 (127.0.0.3:3306) holds '2e','1',1 prepared, which the front decided to commit");
  RunSummary s;
  s.shards = states;
  EXPECT_EQ(ShardsHeldLine(s), "the shards hold 1 XA branch prepared, which keeps its rows locked: shard 2 "
                               "(127.0.0.3:3306) '2e','1',1, which the front decided to commit");
  EXPECT_EQ(SummaryLines(s)[2], "Summary shard 1 (127.0.0.2:3306): rows 2, balance 201, versions 4, prepared 0");
}

// What the shards hold read after read: the script's last entry repeats for ever.
class Reads {
 public:
  explicit Reads(std::vector<std::vector<ShardState>> script) : script_(std::move(script)) {}
  std::vector<ShardState> operator()() {
    n_++;
    return script_[std::min(n_, script_.size()) - 1];
  }
  size_t Count() const { return n_; }

 private:
  std::vector<std::vector<ShardState>> script_;
  size_t n_ = 0;
};

Config SixOfHundred() {
  Config conf;
  conf.row_count = 6;
  conf.initial_balance = 100;
  return conf;
}

// The run's stop left a front in the middle of a commit: the first read sees one backend's half,
// the front commits the other a moment later, and the verdict is made on the whole bank.
TEST(SettleShardStates, WaitsForACommitTheFrontIsStillEnding) {
  const std::vector<ShardState> half = {Shard(1, 201), Shard(2, 200, {Branch("'11','1',1", FrontDecision::kCommit)}),
                                        Shard(3, 200)};
  const std::vector<ShardState> whole = {Shard(1, 201), Shard(2, 199), Shard(3, 200)};
  Reads reads({half, half, whole});
  auto clock = std::make_shared<testsupport::ManualClock>();
  const std::vector<ShardState> got = clock->Drive([&] {
    return SettleShardStates(WithClock(context::Context::Background(), clock), std::ref(reads), SixOfHundred());
  });
  EXPECT_EQ(reads.Count(), 3u);
  EXPECT_FALSE(JudgeShards(got, SixOfHundred())) << JudgeShards(got, SixOfHundred()).Message();
}

// A half that nothing ends (a backend that came back holding its branch): the verdict stands once
// the figures held still for the whole `still`, not at the limit.
TEST(SettleShardStates, AHalfThatHoldsStillIsTheVerdict) {
  const std::vector<ShardState> half = {Shard(1, 201), Shard(2, 200, {Branch("'11','1',1", FrontDecision::kCommit)}),
                                        Shard(3, 200)};
  // Still moving at first: another shard's figures change once.
  const std::vector<ShardState> moving = {Shard(1, 201), Shard(2, 200, {Branch("'11','1',1", FrontDecision::kCommit)}),
                                          Shard(3, 201)};
  Reads reads({moving, half});
  auto clock = std::make_shared<testsupport::ManualClock>();
  const auto start = clock->Now();
  const std::vector<ShardState> got = clock->Drive([&] {
    return SettleShardStates(WithClock(context::Context::Background(), clock), std::ref(reads), SixOfHundred(),
                             std::chrono::seconds(2), std::chrono::seconds(8));
  });
  EXPECT_NE(JudgeShards(got, SixOfHundred()).Message().find("[atomicity] a transfer is half committed"),
            std::string::npos);
  // Changed at the second read (250 ms in), then 2 s unchanged.
  EXPECT_EQ(clock->Now() - start, std::chrono::milliseconds(2250));
}

TEST(SettleShardStates, AWholeBankOrOneNotReadIsReadOnce) {
  for (const std::vector<ShardState>& states :
       {std::vector<ShardState>{Shard(1, 200), Shard(2, 200), Shard(3, 200)},
        std::vector<ShardState>{Shard(1, 201), ShardState{.number = 2, .name = "b", .rows = {}, .balance = {},
                                                          .versions = {}, .error = "down", .branches = {}}}}) {
    Reads reads({states});
    SettleShardStates(context::Context::Background(), std::ref(reads), SixOfHundred());
    EXPECT_EQ(reads.Count(), 1u);
  }
}

// A front that never settles (a figure moving at every read) is given up on at the limit.
TEST(SettleShardStates, GivesUpAtTheLimit) {
  std::vector<std::vector<ShardState>> script;
  for (int i = 0; i < 100; i++) script.push_back({Shard(1, 201 + i % 2), Shard(2, 200), Shard(3, 200)});
  Reads reads(script);
  auto clock = std::make_shared<testsupport::ManualClock>();
  const auto start = clock->Now();
  clock->Drive([&] {
    return SettleShardStates(WithClock(context::Context::Background(), clock), std::ref(reads), SixOfHundred(),
                             std::chrono::seconds(2), std::chrono::seconds(3));
  });
  EXPECT_EQ(clock->Now() - start, std::chrono::seconds(3));
}

}  // namespace
}  // namespace transfer
