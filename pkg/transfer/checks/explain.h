// Turns the report of a failed check into a diagnosis (diagnosis.h): the source of truth's history
// that the check attached, or the journal of the driver's own transfers, with each transfer named
// by its worker's trace id and round. Called once the run's workers have stopped, so that every
// transfer the failed read may have seen is in the journal.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/transfer/checks/diagnosis.h"
#include "pkg/transfer/checks/explain_lost.h"
#include "pkg/transfer/observe/journal.h"
#include "pkg/transfer/observe/round_tag.h"

namespace transfer {

// Where an account lives behind a sharded front ("shard 2 (127.0.0.3:3306)"), "" when unknown.
using AccountLocator = std::function<std::string(int64_t id)>;

// Empty for a report that carries no evidence (a replica or downstream copy that differs, say).
// `nodeName`: the name of a node by its number, for the transfers the journal names (may be empty).
// With `where`, a torn transfer between accounts on two shards is told as what a sharded front
// gives at repeatable-read: no snapshot across shards.
std::optional<Diagnosis> Explain(const errors::Error& err, const Journal* journal, const TraceBook& traces,
                                 const NodeNameFn& nodeName = {}, const AccountLocator& where = {});

// Behind a sharded front, once the transfers have stopped: each transfer of the journal that
// `read` (every account) shows on one of its accounts and not on the other, with the server each
// account lives on, "transfer X, whose commit's outcome is unknown, shows on account 429 (shard 1
// (...)) and not on account 820 (shard 2 (...))". Empty when none.
std::vector<std::string> PlaceHalfTransfers(const std::vector<Account>& read, const Journal& journal,
                                            const TraceBook& traces, const AccountLocator& where);

// The journal's entries, oldest first, each transfer named by its worker's trace id and round.
std::vector<JournalEntry> JournalOf(const Journal& journal, const TraceBook& traces);

}  // namespace transfer
