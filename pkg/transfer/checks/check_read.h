// The one skeleton every check of the accounts follows: take a session, open the view, read, end
// the view, judge. Its failures are mapped in one place, so that a session that cannot be had, a
// view the server refuses or a read that fails means the same in every check:
// - the run is ending: the context's error, which no caller judges (the read was neither refused
//   nor served);
// - an inconsistency the reader found (a lost row, a value no transfer leaves): returned as it is;
// - a snapshot the server refused as too old, where the check asked for one: a SnapshotTooOldError,
//   counted as an expected refusal (the snapshot probes look for it);
// - a flashback moment out of the server's reach: counted as a refusal, and the round passes after a
//   short pause, judging nothing;
// - anything else: a ReadFailed (failure.h), which the runner counts by its cause's class; a class
//   "error" (a statement the server refuses for good) ends the run.
// A read that was judged and found consistent is counted (CountCheckedRead).
//
// Stateless; each call holds one dedicated connection from its first statement to its last.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/context/context.h"
#include "pkg/errors/errors.h"
#include "pkg/mysql/pool.h"
#include "pkg/transfer/txn/read.h"

namespace transfer {

// The statements that open a check's view: a read-only transaction or a plain one. Without one, each
// statement sees the latest state (or the moment its flashback clause names).
inline constexpr std::string_view kOpenReadOnly = "START TRANSACTION READ ONLY ";
inline constexpr std::string_view kOpenBegin = "BEGIN";
// "START TRANSACTION READ ONLY " or "BEGIN", drawn at random: both must serve one consistent view.
std::string_view EitherOpening();

struct CheckedRead {
  // Sent first; the view it opens is ended by "ROLLBACK" on every way out. Empty: no transaction.
  std::string_view opening{};
  // The timestamp the read stands for: a refusal as too old is reported at it. Sent as "SET
  // innodb_snapshot_seq = <ts>" once the view is open when `setSnapshot`.
  std::optional<int64_t> snapshotTs{};
  bool setSnapshot = false;
  AccountsRead read{};
  std::string what{};  // the words a failed read starts with: "GetAccounts failed"
};

using Judge = std::function<errors::Error(const Accounts&)>;

// One whole check on a session of `side`.
errors::Error RunCheck(const context::Context& ctx, mysql::Pool& side, const CheckedRead& r, const Judge& judge);

// A session of `side` for a check; its failure is a ReadFailed "create conn failed: <cause>" (or
// the context's error when the run is ending).
errors::Result<mysql::PooledConn> OpenCheckSession(const context::Context& ctx, mysql::Pool& side);

// The one mapping of a failed read (above); `snapshotTs` is the snapshot the read asked for, if any.
errors::Error MapReadFailure(const context::Context& ctx, const errors::Error& err, std::string_view what,
                             std::optional<int64_t> snapshotTs = std::nullopt);

// Judges with `judge` and counts a read found consistent.
errors::Error JudgeAndCount(const context::Context& ctx, const Accounts& accounts, const Judge& judge);

// An expected refusal of a probe: counted for the report and logged at debug level, since a
// healthy server gives it many times a second. `message` names what was refused.
void NoteRefusal(const context::Context& ctx, std::string_view message, const errors::Error& err);
// The same for a refused flashback moment, followed by a pause of kRefusedMomentPause (ended early
// when the run stops) so that the check does not spin.
inline constexpr std::chrono::milliseconds kRefusedMomentPause{100};
void NoteRefusedMoment(const context::Context& ctx, const errors::Error& err);

// `err`, unless `ignoreReadErrors` (the run's ignore_read_error) and it is a read that could not be
// made: that is logged under `message` and dropped, so that a copy that cannot answer for a while
// ends nothing. An inconsistency, or any other failure, is never dropped.
errors::Error DropIgnoredReadFailure(const context::Context& ctx, bool ignoreReadErrors, errors::Error err,
                                     std::string_view message);

// "/*<trace id>*/": the comment in front of every SELECT of a check.
std::string HintComment(std::string_view traceId);

}  // namespace transfer
