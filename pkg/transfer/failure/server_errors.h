// What the server's error numbers mean to this driver, in one table: the class of a failed round,
// whether the transaction was surely rolled back (so that an error answering a commit still tells
// the outcome), whether the session is gone with the error, whether an XA branch the statement
// named is gone, and a few words for the last line of a run that such an error ended. Every other
// place asks here (failure.h, the XA code, the checks) instead of matching numbers or texts.
//
// Servers that number a refusal generically (1105, 1412) are recognised by their text, once, here:
// the flashback moments a server no longer serves.
//
// Constant data and pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "pkg/errors/errors.h"
#include "pkg/transfer/failure/failure_class.h"

namespace transfer {

// Which of the named questions below an error answers yes to, for those that single errors out.
enum class ServerErrorMeans : uint8_t {
  kNothingNamed,
  kConflict,        // a deadlock or a write conflict rolled the transaction back: retried in every mode
  kLockWait,        // a lock wait timed out
  kBranchUnknown,   // XAER_NOTA
  kSnapshotTooOld,  // a snapshot refused as too old
  kNoSuchTable,     // a table the statement named does not exist
};

struct ServerErrorRow {
  uint16_t number;
  std::string_view symbol;  // the server's own name, for people reading the table
  FailureClass cls;         // a round that failed with it, before any commit was sent
  // The server rolled the whole transaction back: a commit it answered did not happen. Without
  // this, an error answering a COMMIT leaves the outcome unknown.
  bool rolledBack;
  // The session is of no further use: the server ended it with the error, or refuses every later
  // statement of it (a sharded front whose XA id for the session is taken). The session is
  // closed, never pooled again, and a statement's outcome is unknown unless `rolledBack` says.
  bool breaksSession;
  bool branchGone;     // the XA branch the statement named no longer exists: the server rolled it back
  std::string_view happened;  // what the server did, in the words of a run's last line
  ServerErrorMeans means = ServerErrorMeans::kNothingNamed;
};

// Every row, in increasing number.
std::span<const ServerErrorRow> ServerErrors();

// The row of `number`, or null for a number the driver gives no meaning (class error).
const ServerErrorRow* FindServerError(uint16_t number);

// The first server error in the chain of `err`: its number, or nullopt when there is none. A server
// error wrapped deeper inside that first one is not looked at; text that merely mentions a number
// is no server error.
std::optional<uint16_t> ServerErrorNumber(const errors::Error& err);
// The row of the first server error in the chain, or null.
const ServerErrorRow* ServerErrorRowOf(const errors::Error& err);

// True when the first server error in the chain of `err` has one of `codes`.
bool IsMySQLError(const errors::Error& err, std::initializer_list<uint16_t> codes);

// Named questions the transactions, the checks and prepare ask.
bool XaBranchGone(const errors::Error& err);     // the server rolled the named branch back
bool XaBranchUnknown(const errors::Error& err);  // XAER_NOTA: not listed, or still attached to a session
bool SnapshotRefusedAsTooOld(const errors::Error& err);  // 5013
bool DeadlockOrConflict(const errors::Error& err);       // retried in every mode
bool LockWaitTimedOut(const errors::Error& err);         // 1205
bool NoSuchTable(const errors::Error& err);              // 1146

// A flashback read refused because the moment is out of the server's reach, or lies before the
// table took its present form: nothing was lost.
bool FlashbackMomentRefused(const errors::Error& err);

}  // namespace transfer
