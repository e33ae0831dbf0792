// How a command ended, and the one place that turns that into the process's exit status and last
// line (README, "Exit status"). The commands return an Outcome; main prints its line and returns its
// status, so that a script can tell an inconsistent database (1) from a start that failed (4), and
// neither from a run that proved nothing (3).
//
// Pure values and functions, except Finish and FinishNow, which write the last line; those two
// are thread-safe and only the first of them to run writes it.
#pragma once

#include <string>

#include "pkg/errors/errors.h"
#include "pkg/transfer/run/summary.h"

namespace cmd {

enum class Ending {
  kDone,              // prepare, version, help
  kPassed,            // a run ended as asked (duration or signal) that found no inconsistency
  kStoppedBeforeRun,  // a signal during start-up: ended as asked, nothing was found
  kInconsistent,      // "Test failed."
  kBadFlag,
  kStopped,           // ended by a failure that is no inconsistency
  kNothingChecked,    // ended as asked, but no transfer committed or no check read
  kPrepareStopped,    // a signal during prepare: the tables are not ready
  kStartFailed,       // configuration, connection, data, report file, metrics address
  kSecondSignal,      // stopped at once
  kNoCommand,         // a missing or unknown command word
};

struct Outcome {
  Ending ending = Ending::kDone;
  std::string line;  // the last line; empty for none
  int signal = 0;    // kSecondSignal: the signal's number

  static Outcome Done();
  static Outcome BadFlag();
  static Outcome NoCommand();
  // `line` keeps the words of the step that failed: "read conf file failed. <error>".
  static Outcome StartFailed(std::string line);
  static Outcome StoppedBeforeRun();
  static Outcome PrepareStopped();
  // A second signal `sig` before the run began (`prepare`: during the command).
  static Outcome SecondSignalBeforeRun(int sig, bool prepare);
  // A second signal `sig` during a run whose rounds in flight did not return in time.
  static Outcome SecondSignalRoundsStuck(int sig);
  // `transfer merge`: the worst share's exit status (WorseStatus of merge.h), ending as a run with
  // that status ends, under the merge's own last line.
  static Outcome Merged(int status, std::string line);
};

// How a run that began ended, from its summary, the error that ended it (empty after a stop by
// duration or signal) and a second signal (0 for none). The one wording of a run's last line: an
// inconsistency wins, then a failure, then a second signal, then a run that proved nothing.
Outcome RunEnded(const transfer::RunSummary& summary, const errors::Error& end, int secondSignal);

// The exit status of each ending: 0, 1, 2, 3, 4, 128 + n or 255.
int ExitStatus(const Outcome& o);

// Writes the last line (if any) on standard error and returns the status for main to return. Should
// FinishNow have claimed the end first, this never returns: that thread is ending the process.
int Finish(const Outcome& o);
// The same, then ends the process at once with the status (no destructors run: other threads may be
// in the middle of anything). Returns only when Finish has claimed the end first.
void FinishNow(const Outcome& o);

}  // namespace cmd
