// Every way a command ends, its exit status and its last line: the table a script relies on
// (README, "Exit status"), and the one wording of a run's end from its summary and error.
#include "cmd/transfer/outcome.h"

#include <signal.h>
#include <unistd.h>

#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/mysql/errors.h"
#include "pkg/transfer/failure/err.h"

using namespace std::chrono_literals;

namespace cmd {
namespace {

// A run of one transfer plugin and one check, with the rounds each completed.
transfer::RunSummary Ran(uint64_t transfers, uint64_t reads, transfer::StopReason reason = transfer::StopReason::kDuration,
                         const errors::Error& end = {}) {
  transfer::Metrics m;
  transfer::StatsShard* t = m.Register("transfer_simple").AddShard();
  transfer::StatsShard* c = m.Register("check_balance").AddShard();
  for (uint64_t i = 0; i < transfers; i++) t->CountRound(2ms);
  for (uint64_t i = 0; i < reads; i++) {
    c->CountRound(1ms);
    c->CountChecked();
  }
  return transfer::Summarize(m, {{"transfer_simple"}, {}}, 20s, reason, end);
}

transfer::RunSummary WithLeft(transfer::RunSummary s, size_t n) {
  const std::vector<std::string> all = {"'XID_1_a','1'", "'XID_1_a','2'", "'XID_2_a','0'"};
  s.preparedLeft.assign(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n));
  return s;
}

TEST(Outcome, EachEndingHasItsStatusAndLastLine) {
  const errors::Error unavailable = mysql::NewClientError(2003, "Can't connect to server on '127.0.0.1' (111)");
  const errors::Error inconsistent = transfer::NewInconsistency("check failed : Inconsistency Detected!");
  struct Case {
    std::string name;
    Outcome outcome;
    int status;
    std::string line;
  };
  const Case cases[] = {
      {"prepare, version or help", Outcome::Done(), 0, ""},
      {"a bad flag", Outcome::BadFlag(), 2, ""},
      {"no command", Outcome::NoCommand(), 255, ""},
      {"a start that failed", Outcome::StartFailed("read conf file failed. open x.toml: No such file"), 4,
       "read conf file failed. open x.toml: No such file"},
      {"a signal during start-up", Outcome::StoppedBeforeRun(), 0,
       "Test stopped by signal before the run began: nothing was checked."},
      {"a signal during prepare", Outcome::PrepareStopped(), 3,
       "Prepare stopped by signal: the tables are not ready; run prepare again."},
      {"a second signal during start-up", Outcome::SecondSignalBeforeRun(SIGINT, false), 130,
       "Test stopped at once by a second signal: before the run began, nothing was checked."},
      {"a second signal during prepare", Outcome::SecondSignalBeforeRun(SIGTERM, true), 143,
       "Prepare stopped at once by a second signal: the tables are not ready; run prepare again."},
      {"a second signal, rounds stuck", Outcome::SecondSignalRoundsStuck(SIGHUP), 129,
       "Test stopped at once by a second signal: the rounds in flight did not return in time; no summary."},
      {"passed", RunEnded(Ran(5, 7), {}, 0), 0, "Test passed: no inconsistency found in 20s."},
      {"passed, stopped by signal", RunEnded(Ran(5, 7, transfer::StopReason::kSignal), {}, 0), 0,
       "Test passed: no inconsistency found in 20s."},
      {"inconsistent", RunEnded(Ran(5, 7, transfer::StopReason::kInconsistency, inconsistent), inconsistent, 0), 1,
       "Test failed. check failed : Inconsistency Detected!"},
      {"stopped by a failure", RunEnded(Ran(5, 7, transfer::StopReason::kFailure, unavailable), unavailable, 0), 3,
       "Test stopped (unavailable: the server could not be reached), no inconsistency found: client error 2003: "
       "Can't connect to server on '127.0.0.1' (111)"},
      {"no transfer committed", RunEnded(Ran(0, 7), {}, 0), 3,
       "Test stopped (nothing was checked: no transfer round committed in 20s)."},
      {"no check read", RunEnded(Ran(5, 0, transfer::StopReason::kSignal), {}, 0), 3,
       "Test stopped (nothing was checked: no check round read the accounts in 20s)."},
      {"neither", RunEnded(Ran(0, 0), {}, 0), 3,
       "Test stopped (nothing was checked: no transfer round committed and no check round read the accounts in "
       "20s)."},
      {"a second signal", RunEnded(Ran(5, 7, transfer::StopReason::kSignal), {}, SIGINT), 130,
       "Test stopped at once by a second signal: no inconsistency found in 20s."},
      // What ended the run outranks how it was stopped, and a stop at once outranks a run that
      // proved nothing: a script learns first whether the database is at fault.
      {"inconsistent, then a second signal",
       RunEnded(Ran(5, 7, transfer::StopReason::kInconsistency, inconsistent), inconsistent, SIGTERM), 1,
       "Test failed. check failed : Inconsistency Detected!"},
      {"a failure before anything committed",
       RunEnded(Ran(0, 0, transfer::StopReason::kFailure, unavailable), unavailable, 0), 3,
       "Test stopped (unavailable: the server could not be reached), no inconsistency found: client error 2003: "
       "Can't connect to server on '127.0.0.1' (111)"},
      {"a second signal before anything committed", RunEnded(Ran(0, 0, transfer::StopReason::kSignal), {}, SIGINT),
       130,
       "Test stopped at once by a second signal: nothing was checked: no transfer round committed and no check "
       "round read the accounts in 20s."},
      // Branches left prepared hold their rows' locks: every last line names them.
      {"passed, with branches left", RunEnded(WithLeft(Ran(5, 7), 3), {}, 0), 0,
       "Test passed: no inconsistency found in 20s. 3 branches of this run are still prepared on the server: "
       "'XID_1_a','1', 'XID_1_a','2', 'XID_2_a','0'."},
      {"inconsistent, with a branch left",
       RunEnded(WithLeft(Ran(5, 7, transfer::StopReason::kInconsistency, inconsistent), 1), inconsistent, 0), 1,
       "Test failed. check failed : Inconsistency Detected! 1 branch of this run is still prepared on the server: "
       "'XID_1_a','1'."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ExitStatus(c.outcome), c.status);
    EXPECT_EQ(c.outcome.line, c.line);
  }
}

// A script tells these apart by status alone.
TEST(Outcome, InconsistentStartFailedAndUnprovenDiffer) {
  const errors::Error inconsistent = transfer::NewInconsistency("x");
  const int failed = ExitStatus(RunEnded(Ran(1, 1, transfer::StopReason::kInconsistency, inconsistent), inconsistent, 0));
  const int couldNotStart = ExitStatus(Outcome::StartFailed("Connect failed. x"));
  const int unproven = ExitStatus(RunEnded(Ran(0, 1), {}, 0));
  const int passed = ExitStatus(RunEnded(Ran(1, 1), {}, 0));
  EXPECT_EQ(std::set<int>({failed, couldNotStart, unproven, passed}).size(), 4u);
}

using OutcomeDeathTest = testing::Test;

TEST_F(OutcomeDeathTest, FinishNowWritesTheLastLineAndEndsWithTheStatus) {
  EXPECT_EXIT(FinishNow(Outcome::StartFailed("missing dsn (-dsn='...')")), testing::ExitedWithCode(4),
              "^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}\\.[0-9]{3}[-+][0-9]{4} missing dsn \\(-dsn='...'\\)\n$");
  EXPECT_EXIT(FinishNow(Outcome::SecondSignalBeforeRun(SIGINT, false)), testing::ExitedWithCode(130),
              " Test stopped at once by a second signal: ");
}

// A merge ends with the worst share's status, whatever it was, under its own last line.
TEST(Outcome, AMergeEndsWithTheWorstSharesStatus) {
  for (const int status : {0, 1, 2, 3, 4, 130, 143}) {
    const Outcome o = Outcome::Merged(status, "the merge's line");
    EXPECT_EQ(ExitStatus(o), status);
    EXPECT_EQ(o.line, "the merge's line");
  }
}

// Main and a second signal may end the process at the same moment: one last line, never two.
TEST_F(OutcomeDeathTest, OnlyTheFirstToFinishSaysTheLastWord) {
  EXPECT_EXIT(
      {
        const int status = Finish(Outcome::StoppedBeforeRun());
        FinishNow(Outcome::SecondSignalBeforeRun(SIGINT, false));  // returns: main has the word
        ::_exit(status + 7);
      },
      testing::ExitedWithCode(7),
      testing::AllOf(testing::HasSubstr("Test stopped by signal before the run began"),
                     testing::Not(testing::HasSubstr("second signal"))));
}

}  // namespace
}  // namespace cmd
