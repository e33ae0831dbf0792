// The diagnosis of acknowledged commits a later read did not find (err.h's LostCommits), and of a
// count at the end that falls short of what was acknowledged: which account, what the read found,
// which transfer's acknowledged commit it missed (from the journal) and when that was acknowledged.
// Pure; thread-safe.
#pragma once

#include "pkg/transfer/checks/diagnosis.h"
#include "pkg/transfer/failure/err.h"
#include "pkg/transfer/observe/journal.h"
#include "pkg/transfer/observe/round_tag.h"

namespace transfer {

// `journal` may be null: the transfers are then named only by what they left.
Diagnosis DiagnoseLostCommits(const LostCommits& lost, const Journal* journal, const TraceBook& traces);
Diagnosis DiagnoseMissingTransfers(const MissingTransfers& missing);

}  // namespace transfer
