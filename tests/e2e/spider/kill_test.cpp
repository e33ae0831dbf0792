// A backend of the Spider bed killed with -9 under load, five times, with the front's internal XA on
// and off. The run rides through each kill (keep_going) and, once the backend is restarted (and
// nothing else done for it), gives one of two honest verdicts: passed, when the backends hold the
// bank whole; or "[atomicity]", when a transfer is half committed across them, naming the branch a
// backend still holds prepared and what the front decided for it. Which of the two a kill leads to
// depends on where in a commit it lands; `spider.sh sums`, read past the front, tells which is true,
// and any other verdict, or one that disagrees with the backends, fails the case. Between kills the
// bed's branches are ended as the front decided (spider.sh resolve) and the bank prepared anew.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <future>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include "tests/e2e/spider/bed.h"
#include "tests/e2e/support/config_text.h"
#include "tests/e2e/support/output.h"
#include "tests/e2e/support/process.h"
#include "tests/e2e/support/transfer_run.h"

using namespace std::chrono_literals;

namespace {

using e2e::Tail;
using spider::Bed;
using spider::kAccounts;
using spider::kBalance;

constexpr int kKills = 5;
constexpr auto kBeforeKill = 4s;
constexpr auto kDown = 15s;
// Long enough after the restart for a quiescent read or two on the backend that is back.
constexpr std::string_view kDuration = "28s";

spider::Sums ReadSums(const Bed& bed) {
  const e2e::Outcome out = bed.Script("sums");
  spider::Sums sums = spider::ParseSums(out.out);
  if (out.status != 0) sums.read = false;
  return sums;
}

std::string Printed(const spider::Sums& s) {
  std::string out;
  for (const auto& [k, b] : s.backends) {
    out += "backend " + std::to_string(k) + ": balance " + std::to_string(b.balance) + ", versions " +
           std::to_string(b.version) + ", prepared " + std::to_string(b.prepared) + "\n";
  }
  for (const spider::Branch& b : s.branches) {
    out += "  backend " + std::to_string(b.backend) + " holds " + b.id + ", front " + b.front + "\n";
  }
  return out;
}

// The id as the driver writes it: spider.sh leaves off a formatID of 1, the driver never does.
std::string DriverId(const std::string& id) {
  const size_t parts = static_cast<size_t>(std::count(id.begin(), id.end(), ','));
  return parts >= 2 ? id : id + ",1";
}

struct Tally {
  int whole = 0, half = 0, halfWithBranch = 0;
};

// One kill's verdict against what the backends hold after it.
void Judge(const e2e::Outcome& run, const spider::Sums& end, int victim, const spider::Sums& atRestart,
           Tally& tally) {
  ASSERT_FALSE(run.timedOut) << Tail(run.err);
  ASSERT_TRUE(end.read) << "a backend did not answer after the run";
  const std::string last = spider::VerdictLine(run.err);
  const int64_t expected = kAccounts * kBalance;
  for (const auto& [k, b] : end.backends) {
    EXPECT_EQ(b.rows, kAccounts / spider::kBackends + (k <= kAccounts % spider::kBackends ? 1 : 0)) << "backend " << k;
  }
  if (last.find("Test passed") != std::string::npos) {
    tally.whole++;
    EXPECT_EQ(run.status, 0) << Tail(run.err);
    // Passed only when the backends' own sums say so.
    EXPECT_EQ(end.balance, expected) << "passed with the bank not whole:\n" << Printed(end) << Tail(run.err);
    for (const spider::Branch& b : end.branches) {
      // What is left is named. A branch the front decided to commit may be left in a whole bank:
      // a transfer between two accounts of one backend is whole in its one branch, applied or not.
      EXPECT_NE(last.find(DriverId(b.id)), std::string::npos) << "a branch left unnamed: " << b.id << "\n" << last;
    }
    // It rode through: transfers reached the killed backend again once it was back.
    EXPECT_GT(end.backends.at(victim).version, atRestart.backends.at(victim).version) << Printed(end);
    return;
  }
  tally.half++;
  EXPECT_EQ(run.status, 1) << Tail(run.err);
  EXPECT_NE(last.find("Test failed. [atomicity]"), std::string::npos) << Tail(run.err);
  EXPECT_NE(end.balance, expected) << "a failure while the backends hold the bank whole:\n"
                                   << Printed(end) << Tail(run.err);
  bool branch = false;
  for (const spider::Branch& b : end.branches) {
    if (b.front != "COMMIT") continue;
    branch = true;
    // The shard, the branch and the front's decision.
    EXPECT_NE(last.find(spider::ShardPrefix(b.backend)), std::string::npos) << last;
    EXPECT_NE(last.find("holds branch " + DriverId(b.id) + " prepared, which the front decided to commit"),
              std::string::npos)
        << b.id << "\n" << last;
  }
  if (branch) {
    tally.halfWithBranch++;
  } else {
    // No branch explains it: the front committed one backend's part and the other lost its own,
    // and the diagnosis places the transfer's two accounts, one of them on the killed backend.
    EXPECT_NE(last.find("no shard holds a branch the front decided to commit"), std::string::npos) << last;
    EXPECT_NE(e2e::Grep(run.err, " shows on account ").find(spider::ShardPrefix(victim)), std::string::npos)
        << Tail(run.err);
  }
}

void KillSeries(const std::string& internalXa) {
  Bed bed(internalXa);
  ASSERT_TRUE(bed.Started()) << bed.Log();
  const std::string config = e2e::WriteTempFile(
      "spider-kills.toml",
      e2e::MySqlBank(kAccounts) + "duration = \"" + std::string(kDuration) +
          "\"\nkeep_going = true\ngive_up_after = \"2m\"\n" + bed.ConfigLines() +
          e2e::Sections({{"transfer_simple", 4}, {"transfer_basic", 2}}) +
          "\n[check_quiesced]\nenabled = true\ninterval = \"2s\"\n");
  Tally tally;
  for (int i = 1; i <= kKills; i++) {
    const int victim = i % spider::kBackends + 1;
    SCOPED_TRACE("kill " + std::to_string(i) + " of backend " + std::to_string(victim));
    // What the last kill left, ended as the front decided; nothing may be left undecided.
    const e2e::Outcome resolved = bed.Script("resolve");
    ASSERT_EQ(resolved.status, 0) << resolved.out << resolved.err;
    const e2e::Outcome prepared = e2e::RunTransfer("prepare", config, {bed.DSN()}, 120s, SIGTERM);
    ASSERT_EQ(prepared.status, 0) << Tail(prepared.err);

    auto running = std::async(std::launch::async,
                              [&] { return e2e::RunTransfer("run", config, {bed.DSN()}, 150s, SIGTERM); });
    std::this_thread::sleep_for(kBeforeKill);
    const e2e::Outcome killed = bed.Script("kill", {std::to_string(victim)});
    EXPECT_EQ(killed.status, 0) << killed.err;
    std::this_thread::sleep_for(kDown);
    EXPECT_EQ(running.wait_for(0s), std::future_status::timeout) << "the run ended while the backend was down";
    const e2e::Outcome restarted = bed.Script("restart", {std::to_string(victim)});
    ASSERT_EQ(restarted.status, 0) << restarted.err;
    const spider::Sums atRestart = ReadSums(bed);
    ASSERT_TRUE(atRestart.read);

    std::optional<e2e::Ended> ended = e2e::AwaitRun(running, 150s);
    ASSERT_TRUE(ended.has_value()) << "the run did not end";
    const spider::Sums end = ReadSums(bed);
    std::cout << "kill " << i << " of backend " << victim << ": " << spider::VerdictLine(ended->run.err) << "\n"
              << Printed(end) << std::flush;
    Judge(ended->run, end, victim, atRestart, tally);
  }
  std::cout << "internal XA " << internalXa << ": " << tally.half << " of " << kKills
            << " kills left a transfer half committed (" << tally.halfWithBranch
            << " with a branch the front decided to commit held prepared), " << tally.whole << " left the bank whole\n"
            << std::flush;
  ::testing::Test::RecordProperty("half_committed", tally.half);
  ::testing::Test::RecordProperty("whole", tally.whole);
}

TEST(SpiderKills, ABackendKilledFiveTimesWithInternalXaOn) { KillSeries("on"); }

TEST(SpiderKills, ABackendKilledFiveTimesWithInternalXaOff) { KillSeries("off"); }

}  // namespace
