#include "pkg/transfer/core/failure.h"

#include <algorithm>

#include <fmt/format.h>

#include "pkg/duration/duration.h"
#include "pkg/mysql/errors.h"
#include "pkg/transfer/core/err.h"
#include "pkg/transfer/core/myerr.h"

namespace transfer {

namespace {

struct CommitSent {};
struct ReadFailure {};
struct GaveUp {};

// Server errors after which the server has rolled the transaction back (or the statement, and the
// round rolls back the rest): conflicts, timeouts, a node that is not ready or read-only during a
// failover, a killed session.
constexpr uint16_t kAbortedCodes[] = {
    1213,  // deadlock; also a certification conflict of a multi-primary cluster
    1205,  // lock wait timeout
    1614,  // XA_RBDEADLOCK
    1613,  // XA_RBTIMEOUT
    1402,  // XA_RBROLLBACK
    1180,  // an error during COMMIT: the transaction was rolled back
    1047,  // a cluster node that is not ready for clients
    1290,  // read-only (--read-only) during a failover
    1836,  // read-only mode
    1927,  // the session was killed
    1317,  // the statement was interrupted
    1637,  // too many active transactions
};

// Server errors that say no session could be had or kept.
constexpr uint16_t kUnavailableCodes[] = {
    1040,  // too many connections
    1203,  // the user's connection limit
    1053,  // shutdown in progress
    1152, 1184,              // aborted connection
    1158, 1159, 1160, 1161,  // network read and write errors
    1043,                    // bad handshake
};

template <size_t N>
bool Has(const uint16_t (&codes)[N], uint16_t n) {
  return std::find(std::begin(codes), std::end(codes), n) != std::end(codes);
}

}  // namespace

std::string_view ClassName(FailureClass c) {
  switch (c) {
    case FailureClass::kInconsistency:
      return "inconsistency";
    case FailureClass::kAborted:
      return "aborted";
    case FailureClass::kUnavailable:
      return "unavailable";
    case FailureClass::kIndeterminate:
      return "indeterminate";
    case FailureClass::kError:
      break;
  }
  return "error";
}

errors::Error MarkCommitSent(const errors::Error& err) {
  if (!err) return err;
  return errors::NewWithPayload(err.Message(), CommitSent{}, err);
}

bool CommitWasSent(const errors::Error& err) { return errors::As<CommitSent>(err) != nullptr; }

errors::Error ReadFailed(std::string_view what, const errors::Error& cause) {
  return errors::NewWithPayload(fmt::format("{}: {}", what, cause), ReadFailure{}, cause);
}

bool IsReadFailure(const errors::Error& err) { return errors::As<ReadFailure>(err) != nullptr; }

bool LostConnection(const errors::Error& err) {
  return errors::Is(err, mysql::ErrBadConn()) || errors::Is(err, mysql::ErrConnDone());
}

bool IsDeadlock(const errors::Error& err) { return isMySQLError(err, {kErrDeadlock, kErrXARBDeadlock}); }

errors::Error NewGaveUp(std::chrono::nanoseconds span, const errors::Error& last) {
  std::string text =
      fmt::format("unavailable for {}: no transfer round succeeded in that time", duration::Format(span));
  if (last) text += fmt::format("; the last failure: {}", last);
  return errors::NewWithPayload(std::move(text), GaveUp{});
}

FailureClass Classify(const errors::Error& err) {
  if (IsInconsistency(err)) return FailureClass::kInconsistency;
  if (errors::As<GaveUp>(err)) return FailureClass::kUnavailable;
  const mysql::ServerError* server = errors::As<mysql::ServerError>(err);
  if (LostConnection(err)) {
    if (CommitWasSent(err)) return FailureClass::kIndeterminate;
    // The server ended the session itself: it rolled back what the session held.
    if (server != nullptr && server->Number == 1927) return FailureClass::kAborted;
    return FailureClass::kUnavailable;
  }
  if (server != nullptr) {
    if (Has(kAbortedCodes, server->Number)) return FailureClass::kAborted;
    if (Has(kUnavailableCodes, server->Number)) return FailureClass::kUnavailable;
    return FailureClass::kError;
  }
  // A client error outside a session's statements is a connect that failed.
  if (errors::As<mysql::ClientError>(err)) return FailureClass::kUnavailable;
  return FailureClass::kError;
}

bool EndsRun(const errors::Error& err, FailureClass c, bool keepGoing) {
  if (c == FailureClass::kInconsistency) return true;
  if (IsReadFailure(err)) return false;
  if (c == FailureClass::kError) return true;
  if (c == FailureClass::kAborted && IsDeadlock(err)) return false;
  return !keepGoing;
}

std::string Verdict(const errors::Error& err) {
  switch (Classify(err)) {
    case FailureClass::kInconsistency:
      return "Test failed.";
    case FailureClass::kAborted:
      return "Test stopped (aborted: the server rolled a transaction back), no inconsistency found:";
    case FailureClass::kUnavailable:
      return "Test stopped (unavailable: the server could not be reached), no inconsistency found:";
    case FailureClass::kIndeterminate:
      return "Test stopped (indeterminate: the server became unavailable during a commit, whose outcome is "
             "unknown), no inconsistency found:";
    case FailureClass::kError:
      break;
  }
  return "Test stopped (error), no inconsistency found:";
}

}  // namespace transfer
