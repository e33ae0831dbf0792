// What a failed round means, decided in one place from its error chain: an inconsistency the
// checks found, a transaction the server aborted, a server that could not be reached, a commit whose
// answer was lost, or an error that is none of these. The runner counts every failure by class and
// asks EndsRun whether the run stops; main words the last one with Verdict.
//
// The transaction code marks an error that came back from a commit statement (MarkCommitSent) and
// the checks mark a read that could not be made (ReadFailed); everything else is read off the
// server's and the client library's errors. Pure functions; thread-safe.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"
#include "pkg/transfer/failure/failure_class.h"
#include "pkg/transfer/failure/server_errors.h"

namespace transfer {

// From the chain: an inconsistency anywhere in it; else the first server error's row of the table
// (server_errors.h), where an error answering a commit leaves the outcome unknown unless the server
// surely rolled back; a lost session; a client library error (unavailable); else an error.
FailureClass Classify(const errors::Error& err);

// The same error, marked as the answer to a COMMIT, XA COMMIT or XA COMMIT ... ONE PHASE: a lost
// connection there leaves the outcome unknown. The message is unchanged.
errors::Error MarkCommitSent(const errors::Error& err);
bool CommitWasSent(const errors::Error& err);
// A failed commit (`err`, marked or not) that may have applied: every failure but a rollback the
// server reports, the run's stop cutting the statement short included.
bool CommitOutcomeUnknown(const errors::Error& err);

// A check that could not read: "<what>: <cause>". The runner counts it by its cause's class and
// backs off before the next round; it ends the run only when that class is error (a statement the
// server refuses for good, which no further round would get past).
errors::Error ReadFailed(std::string_view what, const errors::Error& cause);
bool IsReadFailure(const errors::Error& err);

// The session broke under the statement (the connection was lost, or the server ended the session
// with its error), so the statement's outcome on the server is unknown.
bool LostConnection(const errors::Error& err);

// A deadlock or a certification conflict: retried in every mode.
bool IsDeadlock(const errors::Error& err);

// No round of any transfer plugin succeeded for `span` in the ride-through mode; unavailable.
// `last` is the last failure of one since the last success (empty when the rounds hung instead).
errors::Error NewGaveUp(std::chrono::nanoseconds span, const errors::Error& last);

// Something the run needed could not be had from the servers: unavailable, whatever the cause's
// class. `happened` is what the last line says in its parentheses ("the transfers the tables hold
// could not be counted at the end"), `text` the whole report.
errors::Error NewUnavailable(std::string happened, std::string text, const errors::Error& cause = {});

// Whether a failure of class `c` ends the run: inconsistencies and errors always, a read of a check
// included; a read failure of another class and a deadlock never; the rest unless the run rides
// through faults (keep_going).
bool EndsRun(const errors::Error& err, FailureClass c, bool keepGoing);

// What happened, in a few words for the last line: the server error's own words from the table, or
// the class's ("the server could not be reached").
std::string WhatHappened(const errors::Error& err);

// The first words of the line that ends a failed run: "Test failed." only for an inconsistency,
// so that a run stopped by an unreachable server is never taken for an inconsistent one; otherwise
// "Test stopped (<class>: <what happened>), no inconsistency found:".
std::string Verdict(const errors::Error& err);

}  // namespace transfer
