// The diagnosis of an inconsistency: from the evidence a failed check gathered, what the server did, in
// sentences an engineer can paste into a bug report. Two kinds of evidence: the source of truth's history
// of each differing account, and, on a server where only the total is known, the driver's journal of its
// own recent transfers with the versions they produced.
//
// A diagnosis never accuses the server on missing evidence: a read that matches nothing in a trimmed
// history, or a version older than the journal reaches, is said to be unknown, not wrong.
// Pure functions of their arguments; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pkg/transfer/core/account.h"

namespace transfer {

// One entry of an account's recorded history: what the account held from `ts` on, and the transfer
// that made it so. `transfer` is a printable name ("" for the account's initial entry).
struct HistoryEntry {
  int64_t ts = 0;
  int64_t balance = 0;
  int64_t version = 0;
  int64_t counterpart = -1;  // the other account of the transfer; -1 for the initial entry
  int64_t change = 0;        // signed change of this account's balance by that transfer
  std::string transfer;
};

// What a read at snapshot `ts` returned for one account whose balance differs from the source of truth, and
// the recorded history around `ts` (oldest first; a few entries before and after ts; may be trimmed at the
// old end).
struct SsotEvidence {
  int64_t id = 0;
  int64_t readBalance = 0;
  int64_t readVersion = 0;
  std::vector<HistoryEntry> history;
  // The history runs to the account's newest entry. Only then is a version above it one that no
  // recorded transfer produced; otherwise it may lie beyond the entries shown.
  bool newestIncluded = false;
};

// One committed transfer of this run, as the driver's journal holds it: both accounts' balance and version
// right after it (read under the transfer's row locks). One in doubt (its commit's outcome is unknown)
// may explain a state, but proves nothing: a version it would have made may instead be a later transfer's.
struct JournalEntry {
  std::string transfer;
  int64_t src = 0, dst = 0, amount = 0;
  int64_t srcBalance = 0, srcVersion = 0;  // after the transfer
  int64_t dstBalance = 0, dstVersion = 0;
  bool inDoubt = false;
};

struct Finding {
  int64_t account = 0;   // for a torn read, the account whose side of the transfer the read missed;
                         // -1 when the anomaly concerns no one account (a total, a snapshot)
  std::string kind;      // "missed", "saw_future", "unknown_balance", "torn", "outside_write"
  std::string transfer;  // the transfer named, "" when none
  std::string sentence;  // one sentence naming what the server did
};

struct Diagnosis {
  std::string headline;            // one line: what was found, e.g. "2 accounts differ from ..."
  std::vector<std::string> lines;  // the evidence and the sentences, ready to print, one per line
  std::vector<Finding> findings;   // only what the evidence proves against the server
};

// A read at snapshot `ts` that differs from the source of truth, account by account.
Diagnosis DiagnoseAgainstSsot(int64_t ts, const std::vector<SsotEvidence>& accounts);

// A read whose total is wrong on a server where only totals are known: `read` is every account read,
// `journal` the driver's recent committed transfers, oldest first (bounded: older transfers may be
// missing). The journal must hold every transfer whose commit the read may have seen, or a version
// above it is taken for an outside write: take it once the transfers in flight at the read have ended.
// `wholeRun`: the journal holds every transfer of the run, none made room; when nothing in it
// explains the total, the read then saw a transfer whose commit had not returned, not one older
// than the journal reaches.
Diagnosis DiagnoseTotals(const std::vector<Account>& read, int64_t expected, int64_t sum,
                         const std::vector<JournalEntry>& journal, bool wholeRun = false);

// The diagnosis as text: the headline, then the lines indented by two spaces; no newline at the end.
std::string Render(const Diagnosis& d);

}  // namespace transfer
