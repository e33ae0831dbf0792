// The diagnosis of acknowledged commits a later read did not find (err.h's LostCommits), of a read
// served stale where the commit was acknowledged (StaleReads), of two acknowledged commits that left
// one version (LostUpdates), and of a count at the end that falls short of what was acknowledged:
// which account, what the read found, which transfer's acknowledged commit it missed or overwrote
// (from the journal), on which nodes and when that was acknowledged.
// Pure; thread-safe.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "pkg/transfer/checks/diagnosis.h"
#include "pkg/transfer/failure/err.h"
#include "pkg/transfer/observe/journal.h"
#include "pkg/transfer/observe/round_tag.h"

namespace transfer {

// A node's name by its number ("" for a single server).
using NodeNameFn = std::function<std::string(int node)>;

// `journal` may be null: the transfers are then named only by what they left.
Diagnosis DiagnoseLostCommits(const LostCommits& lost, const Journal* journal, const TraceBook& traces);
Diagnosis DiagnoseStaleReads(const StaleReads& stale, const Journal* journal, const TraceBook& traces);
Diagnosis DiagnoseLostUpdates(const LostUpdates& updates);
Diagnosis DiagnoseMissingTransfers(const MissingTransfers& missing);

// What makes a lost update possible, for every diagnosis that finds one.
inline constexpr std::string_view kLostUpdateCause =
    "the server let two transactions that read the same version both commit: first-committer-wins is not enforced "
    "at this isolation level (MariaDB: innodb_snapshot_isolation = OFF)";

// The lost updates the journal shows: two acknowledged commits that left one version on one account,
// one of them a transfer that read without locking (two locking transfers cannot both read one
// version: that is a lost commit). One per account and version, the later commit the second, in the
// order of the journal.
std::vector<LostUpdate> LostUpdatesIn(const std::vector<Journal::Entry>& entries, const TraceBook* traces,
                                      const NodeNameFn& nodeName);

}  // namespace transfer
