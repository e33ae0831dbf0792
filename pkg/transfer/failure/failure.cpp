#include "pkg/transfer/failure/failure.h"

#include <array>

#include <fmt/format.h>

#include "pkg/duration/duration.h"
#include "pkg/mysql/errors.h"
#include "pkg/transfer/failure/err.h"

namespace transfer {

namespace {

struct CommitSent {};
struct ReadFailure {};
// A failure whose class is unavailable whatever its cause says.
struct Unavailable {
  std::string happened;  // "no transfer round succeeded for 5m0s"
};

// Each class's name in counts, and the words a run's last line says it with; indexed by FailureClass.
struct ClassText {
  std::string_view name;
  std::string_view words;
};
constexpr std::array<ClassText, kFailureClasses> kClassTexts = {{
    {"inconsistency", "an inconsistency"},
    {"aborted", "the server rolled a transaction back"},
    {"unavailable", "the server could not be reached"},
    {"indeterminate", "the server became unavailable during a commit, whose outcome is unknown"},
    {"error", "a failure no retry would mend"},
}};
static_assert(static_cast<size_t>(FailureClass::kError) + 1 == kFailureClasses, "a row for every class");

std::string_view ClassWords(FailureClass c) { return kClassTexts[static_cast<size_t>(c)].words; }

}  // namespace

std::string_view ClassName(FailureClass c) { return kClassTexts[static_cast<size_t>(c)].name; }

errors::Error MarkCommitSent(const errors::Error& err) {
  if (!err) return err;
  return errors::NewWithPayload(err.Message(), CommitSent{}, err);
}

bool CommitWasSent(const errors::Error& err) { return errors::As<CommitSent>(err) != nullptr; }

bool CommitOutcomeUnknown(const errors::Error& err) {
  return err && Classify(CommitWasSent(err) ? err : MarkCommitSent(err)) != FailureClass::kAborted;
}

errors::Error ReadFailed(std::string_view what, const errors::Error& cause) {
  return errors::NewWithPayload(fmt::format("{}: {}", what, cause), ReadFailure{}, cause);
}

bool IsReadFailure(const errors::Error& err) { return errors::As<ReadFailure>(err) != nullptr; }

bool LostConnection(const errors::Error& err) {
  if (errors::Is(err, mysql::ErrBadConn()) || errors::Is(err, mysql::ErrConnDone())) return true;
  const ServerErrorRow* row = ServerErrorRowOf(err);
  return row != nullptr && row->breaksSession;
}

bool IsDeadlock(const errors::Error& err) { return DeadlockOrConflict(err); }

errors::Error NewGaveUp(std::chrono::nanoseconds span, const errors::Error& last) {
  const std::string span_text = duration::Format(span);
  if (last) {
    return NewUnavailable(
        fmt::format("no transfer round succeeded for {}", span_text),
        fmt::format("unavailable for {}: no transfer round succeeded in that time; the last failure: {}", span_text,
                    last));
  }
  return NewUnavailable(fmt::format("no transfer round completed for {}", span_text),
                        fmt::format("unavailable for {}: no transfer round completed in that time", span_text));
}

errors::Error NewUnavailable(std::string happened, std::string text, const errors::Error& cause) {
  return errors::NewWithPayload(std::move(text), Unavailable{std::move(happened)}, cause);
}

FailureClass Classify(const errors::Error& err) {
  if (IsInconsistency(err)) return FailureClass::kInconsistency;
  if (errors::As<Unavailable>(err)) return FailureClass::kUnavailable;
  // Every node read-only: no session was opened, nothing was aborted.
  if (errors::As<mysql::NoWritableNode>(err)) return FailureClass::kUnavailable;
  const ServerErrorRow* row = ServerErrorRowOf(err);
  if (LostConnection(err)) {
    if (CommitWasSent(err)) {
      return row != nullptr && row->rolledBack ? FailureClass::kAborted : FailureClass::kIndeterminate;
    }
    // The server ended the session itself (killed it): it rolled back what the session held.
    if (row != nullptr && row->cls == FailureClass::kAborted) return FailureClass::kAborted;
    return FailureClass::kUnavailable;
  }
  if (ServerErrorNumber(err)) {
    // A commit the server answered with an error happened or not; only a rollback it reports
    // tells which.
    if (CommitWasSent(err)) {
      return row != nullptr && row->rolledBack ? FailureClass::kAborted : FailureClass::kIndeterminate;
    }
    return row != nullptr ? row->cls : FailureClass::kError;
  }
  // A client error outside a session's statements is a connect that failed.
  if (errors::As<mysql::ClientError>(err)) return FailureClass::kUnavailable;
  return FailureClass::kError;
}

bool EndsRun(const errors::Error& err, FailureClass c, bool keepGoing) {
  if (c == FailureClass::kInconsistency || c == FailureClass::kError) return true;
  if (IsReadFailure(err)) return false;
  if (c == FailureClass::kAborted && IsDeadlock(err)) return false;
  return !keepGoing;
}

std::string WhatHappened(const errors::Error& err) {
  const FailureClass c = Classify(err);
  if (const Unavailable* u = errors::As<Unavailable>(err)) return u->happened;
  if (errors::As<mysql::NoWritableNode>(err)) return "no node of the DSN takes writes";
  const ServerErrorRow* row = ServerErrorRowOf(err);
  if (c == FailureClass::kIndeterminate) {
    if (row != nullptr && !LostConnection(err))
      return fmt::format("{} at a commit, whose outcome is unknown", row->happened);
    return std::string(ClassWords(c));
  }
  if (row != nullptr && row->cls == c) return std::string(row->happened);
  if (c == FailureClass::kError && ServerErrorNumber(err)) return "the server refused a statement";
  return std::string(ClassWords(c));
}

std::string Verdict(const errors::Error& err) {
  const FailureClass c = Classify(err);
  if (c == FailureClass::kInconsistency) return "Test failed.";
  return fmt::format("Test stopped ({}: {}), no inconsistency found:", ClassName(c), WhatHappened(err));
}

}  // namespace transfer
