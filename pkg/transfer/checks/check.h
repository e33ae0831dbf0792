// The balance checks: read every account in one consistent view and prove it consistent. Every
// account the bank had must be there, the sum must be row_count x initial_balance; with
// enable_ssot a read taken at the check's own snapshot timestamp must also match the source of
// truth account by account, and a read of the latest state may not hold an account below what an
// acknowledged commit left on it before the read began (acked.h).
//
// Each follows the skeleton of check_read.h (session, view, read, judge), the periodic check with
// its pieces since it reads one view many times, and so maps its failures the same way.
// Thread-safe: many workers run checks at once, each on a dedicated connection of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "pkg/context/context.h"
#include "pkg/errors/errors.h"
#include "pkg/transfer/core/services.h"
#include "pkg/transfer/txn/read.h"

namespace transfer {

// One transaction ("START TRANSACTION READ ONLY " or "BEGIN", at random); with useCts the snapshot
// is set to ts first, and a refusal as too old comes back as a SnapshotTooOldError.
errors::Error Check(const context::Context& ctx, const Services& p, int64_t ts, bool useCts, const std::string& id);

// Per partition, inside one transaction, never at a chosen snapshot: judged on the rows and the
// total alone. A report names how the transaction was opened.
errors::Error CheckSessionHint(const context::Context& ctx, const Services& p, int64_t ts, const std::string& id);

// As of an earlier moment (flashback_query bounds), without a transaction; a refused moment passes.
errors::Error CheckFlashback(const context::Context& ctx, const Services& p, int64_t ts, const std::string& id);

// The moments the flashback checks with partition hints read, in whole seconds back: from
// minSeconds to maxSeconds - 1. No key sets them; their first pause waits out maxSeconds.
struct FlashbackWindow {
  int64_t minSeconds;
  int64_t maxSeconds;
};
inline constexpr FlashbackWindow kHintedFlashbackWindow{10, 20};

// Per partition as of kHintedFlashbackWindow back.
errors::Error CheckFlashbackSessionHint(const context::Context& ctx, const Services& p, int64_t ts,
                                        const std::string& id);

// One read-only transaction kept open for `total`, re-checked every `interval`; with useCts at
// snapshot ts, whose history the source of truth keeps for as long as the transaction lives.
errors::Error CheckPeriodically(const context::Context& ctx, const Services& p, int64_t ts,
                                std::chrono::nanoseconds interval, std::chrono::nanoseconds total, bool useCts,
                                const std::string& id);

// Judges one read: every account 0 .. row_count - 1 present, then, when `atTs` says the read was
// taken at snapshot ts, each balance of this process's share (every account without one) against
// the source of truth's record at ts (with enable_ssot), then the bank's total. A flashback read
// without any row passes (the moment predates the accounts).
errors::Error CheckAccounts(const Accounts& accounts, const Services& p, int64_t ts, bool flashback, bool atTs);

}  // namespace transfer
