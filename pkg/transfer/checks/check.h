// The balance checks: read every account in one consistent view and prove it consistent. The sum
// must be row_count x initial_balance; with enable_ssot, a read taken at the check's own snapshot
// timestamp must also match the source of truth account by account.
//
// A read that could not be made comes back as a ReadFailed (failure.h): the round passes, and the
// runner counts it, logs it and backs off. A read the end of the run interrupted comes back as the
// context's cancellation, which no caller judges. Other returned errors end the run unless it
// rides through faults.
// Each call holds one dedicated connection from its first statement to its last. Thread-safe: many
// workers run checks at once, each on its own connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/context/context.h"
#include "pkg/errors/errors.h"
#include "pkg/mysql/executor.h"
#include "pkg/transfer/core/services.h"
#include "pkg/transfer/txn/read.h"

namespace transfer {

// One transaction ("START TRANSACTION READ ONLY " or "BEGIN", at random); with useCts the snapshot
// is set to ts first. A read refused as too old (server error 5013) comes back as a
// SnapshotTooOldError; other failed reads as a ReadFailed.
errors::Error check(const context::Context& ctx, const Services& p, int64_t ts, bool useCts, const std::string& id);

// Per partition, inside one transaction, never at a chosen snapshot: judged on the total alone.
errors::Error checkSessionHint(const context::Context& ctx, const Services& p, int64_t ts, const std::string& id);

// As of an earlier moment (flashback_query bounds); a refused moment passes, a failed read is a
// ReadFailed.
errors::Error checkFlashback(const context::Context& ctx, const Services& p, int64_t ts, const std::string& id);

// Per partition as of 10 to 19 seconds back.
errors::Error checkFlashbackSessionHint(const context::Context& ctx, const Services& p, int64_t ts,
                                        const std::string& id);

// One read-only transaction kept open for `total`, re-checked every `interval`; with useCts at
// snapshot ts, whose history the source of truth keeps for as long as the transaction lives.
errors::Error checkPeriodically(const context::Context& ctx, const Services& p, int64_t ts,
                                std::chrono::nanoseconds interval, std::chrono::nanoseconds total, bool useCts,
                                const std::string& id);

// A failed flashback read that only says the moment is out of the server's reach, or before the
// table took its present form: nothing was lost.
bool ExpectedFlashbackRefusal(const errors::Error& err);

// An expected refusal of a probe: counted for the report and logged at debug level, since a
// healthy server gives it many times a second. `message` names what was refused.
void NoteRefusal(const context::Context& ctx, std::string_view message, const errors::Error& err);
// The same for a refused flashback moment, followed by a pause of kRefusedMomentPause (ended early
// when the run stops) so that the check does not spin.
inline constexpr std::chrono::milliseconds kRefusedMomentPause{100};
void NoteRefusedMoment(const context::Context& ctx, const errors::Error& err);

// Judges one read. `atTs` says that the read was taken at snapshot ts, the only case in which the
// source of truth's record at ts is what the read must show; other reads are judged on their total.
// A flashback read whose total is 0 passes (the moment predates the accounts).
errors::Error checkAccounts(const Accounts& accounts, const Services& p, int64_t ts, bool flashback, bool atTs);

// The reading and judging part of `check`, on a session the caller has prepared.
errors::Error checkInternal(const context::Context& ctx, mysql::Executor& conn, const Services& p, int64_t ts,
                            const std::string& id, bool atTs);

}  // namespace transfer
