// What a failed round means, decided in one place from its error chain: an inconsistency the
// checks found, a transaction the server aborted, a server that could not be reached, a commit whose
// answer was lost, or an error that is none of these. The runner counts every failure by class and
// asks EndsRun whether the run stops; main words the last one with Verdict.
//
// The transaction code marks an error that came back from a commit statement (MarkCommitSent) and
// the checks mark a read that could not be made (ReadFailed); everything else is read off the
// server's and the client library's errors. Pure functions; thread-safe.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"

namespace transfer {

enum class FailureClass {
  kInconsistency,  // what the checks report; always ends the run
  kAborted,        // the server rolled the transaction back; nothing of it applies
  kUnavailable,    // no session could be opened or kept, before any commit was sent
  kIndeterminate,  // a commit was sent and its answer lost
  kError,          // none of these: a statement refused for good, a missing row, a fault of the driver
};
inline constexpr size_t kFailureClasses = 5;

// "inconsistency", "aborted", "unavailable", "indeterminate", "error".
std::string_view ClassName(FailureClass c);

FailureClass Classify(const errors::Error& err);

// The same error, marked as the answer to a COMMIT, XA COMMIT or XA COMMIT ... ONE PHASE: a lost
// connection there leaves the outcome unknown. The message is unchanged.
errors::Error MarkCommitSent(const errors::Error& err);
bool CommitWasSent(const errors::Error& err);

// A check that could not read: "<what>: <cause>". Such a round passes in every mode, as it always
// has, but the runner counts it by its cause's class and backs off before the next one.
errors::Error ReadFailed(std::string_view what, const errors::Error& cause);
bool IsReadFailure(const errors::Error& err);

// The connection broke under the statement, so its outcome on the server is unknown.
bool LostConnection(const errors::Error& err);

// A deadlock or a certification conflict: retried in every mode.
bool IsDeadlock(const errors::Error& err);

// No round of any transfer plugin succeeded for `span` in the ride-through mode; unavailable.
errors::Error NewGaveUp(std::chrono::nanoseconds span, const errors::Error& last);

// Whether a failure of class `c` ends the run: inconsistencies and errors always; a read failure
// of a check and a deadlock never; the rest unless the run rides through faults (keep_going).
bool EndsRun(const errors::Error& err, FailureClass c, bool keepGoing);

// The first words of the line that ends a failed run. "Test failed." only for an inconsistency,
// so that a run stopped by an unreachable server is never taken for an inconsistent one.
std::string Verdict(const errors::Error& err);

}  // namespace transfer
