// The diagnosis of a replica that differs from the primary: every account that differs (how many,
// the first eight), the transfer of this run behind each from the journal, and whether the replica
// had caught up with the primary's read, so that the reader can tell a skipped transaction (caught
// up, yet behind) from one the replica may only not have applied yet.
//
// The replica checks attach a CopyEvidence to their report; Explain (explain.h) asks here first.
// Pure functions of their arguments; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/transfer/checks/diagnosis.h"
#include "pkg/transfer/core/account.h"
#include "pkg/transfer/observe/journal.h"
#include "pkg/transfer/observe/round_tag.h"

namespace transfer {

struct CopyEvidence {
  struct Pair {
    Account primary, copy;
  };
  std::vector<Pair> differing;  // in the order read
  // The replica was read once it had applied the primary's read (at `position`); else it was read
  // in a view of its own, at whatever moment it had reached.
  bool caughtUp = false;
  std::string position;
  // Over every account read: what each side's balances add up to, and the versions the copy is
  // behind the primary by (each transfer adds two).
  int64_t primaryTotal = 0, copyTotal = 0;
  int64_t versionsBehind = 0;
};

// `report`, the check's error, with the evidence attached; its text is unchanged.
errors::Error WithCopyEvidence(const errors::Error& report, CopyEvidence evidence);

// Empty when `err` carries no CopyEvidence.
std::optional<Diagnosis> ExplainCopy(const errors::Error& err, const Journal* journal, const TraceBook& traces);

// The same from the journal's entries, named already (for the tests).
Diagnosis DiagnoseCopy(const CopyEvidence& e, const std::vector<JournalEntry>& journal);

}  // namespace transfer
