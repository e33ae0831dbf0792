#include "cmd/transfer/outcome.h"

#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>

#include "pkg/log/log.h"
#include "pkg/transfer/core/clock.h"
#include "pkg/transfer/failure/failure.h"

namespace cmd {

Outcome Outcome::Done() { return {Ending::kDone, "", 0}; }
Outcome Outcome::BadFlag() { return {Ending::kBadFlag, "", 0}; }
Outcome Outcome::NoCommand() { return {Ending::kNoCommand, "", 0}; }
Outcome Outcome::StartFailed(std::string line) { return {Ending::kStartFailed, std::move(line), 0}; }

Outcome Outcome::StoppedBeforeRun() {
  return {Ending::kStoppedBeforeRun, "Test stopped by signal before the run began: nothing was checked.", 0};
}

Outcome Outcome::PrepareStopped() {
  return {Ending::kPrepareStopped, "Prepare stopped by signal: the tables are not ready; run prepare again.", 0};
}

Outcome Outcome::SecondSignalBeforeRun(int sig, bool prepare) {
  return {Ending::kSecondSignal,
          prepare ? "Prepare stopped at once by a second signal: the tables are not ready; run prepare again."
                  : "Test stopped at once by a second signal: before the run began, nothing was checked.",
          sig};
}

Outcome Outcome::SecondSignalRoundsStuck(int sig) {
  return {Ending::kSecondSignal,
          "Test stopped at once by a second signal: the rounds in flight did not return in time; no summary.", sig};
}

Outcome Outcome::Merged(int status, std::string line) {
  switch (status) {
    case 0: return {Ending::kPassed, std::move(line), 0};
    case 1: return {Ending::kInconsistent, std::move(line), 0};
    case 2: return {Ending::kBadFlag, std::move(line), 0};
    case 4: return {Ending::kStartFailed, std::move(line), 0};
    default: break;
  }
  if (status > 128 && status < 255) return {Ending::kSecondSignal, std::move(line), status - 128};
  return {Ending::kStopped, std::move(line), 0};
}

Outcome RunEnded(const transfer::RunSummary& summary, const errors::Error& end, int secondSignal) {
  Outcome o = [&]() -> Outcome {
    if (end) {
      const bool inconsistent = transfer::Classify(end) == transfer::FailureClass::kInconsistency;
      return {inconsistent ? Ending::kInconsistent : Ending::kStopped, transfer::Verdict(end) + " " + end.Message(),
              0};
    }
    if (secondSignal != 0) {
      return {Ending::kSecondSignal, "Test stopped at once by a second signal: " + summary.verdict + ".",
              secondSignal};
    }
    if (!summary.unchecked.empty()) {
      return {Ending::kNothingChecked, "Test stopped (nothing was checked: " + summary.unchecked + ").", 0};
    }
    return {Ending::kPassed, "Test passed: " + summary.verdict + ".", 0};
  }();
  // Whatever the verdict, branches left prepared hold their rows' locks: the last line says so.
  if (const std::string left = transfer::PreparedLeftLine(summary); !left.empty()) o.line += " " + left + ".";
  if (std::string held = transfer::ShardsHeldLine(summary); !held.empty()) {
    held[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(held[0])));
    o.line += " " + held + ".";
  }
  return o;
}

int ExitStatus(const Outcome& o) {
  switch (o.ending) {
    case Ending::kDone:
    case Ending::kPassed:
    case Ending::kStoppedBeforeRun:
      return 0;
    case Ending::kInconsistent:
      return 1;
    case Ending::kBadFlag:
      return 2;
    case Ending::kStopped:
    case Ending::kNothingChecked:
    case Ending::kPrepareStopped:
      return 3;
    case Ending::kStartFailed:
      return 4;
    case Ending::kSecondSignal:
      return 128 + o.signal;
    case Ending::kNoCommand:
      break;
  }
  return 255;
}

namespace {

// Whoever ends the process first says the last word; the other stays silent.
std::atomic<bool> ended{false};

bool Claim() { return !ended.exchange(true); }

void WriteLine(const Outcome& o) {
  if (!o.line.empty()) logging::LinePrint(o.line);
}

}  // namespace

int Finish(const Outcome& o) {
  if (!Claim()) {
    // FinishNow is ending the process on another thread.
    for (;;) transfer::RealClock()->SleepFor(context::Context::Background(), std::chrono::hours(1));
  }
  WriteLine(o);
  return ExitStatus(o);
}

void FinishNow(const Outcome& o) {
  if (!Claim()) return;
  try {
    WriteLine(o);
  } catch (...) {
  }
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(ExitStatus(o));
}

}  // namespace cmd
