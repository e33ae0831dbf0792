// Turns the report of a failed check into a diagnosis (diagnosis.h): the source of truth's history
// that the check attached, or the journal of the driver's own transfers, with each transfer named
// by its worker's trace id and round. Called once the run's workers have stopped, so that every
// transfer the failed read may have seen is in the journal.
#pragma once

#include <optional>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/transfer/checks/diagnosis.h"
#include "pkg/transfer/checks/explain_lost.h"
#include "pkg/transfer/observe/journal.h"
#include "pkg/transfer/observe/round_tag.h"

namespace transfer {

// Empty for a report that carries no evidence (a replica or downstream copy that differs, say).
// `nodeName`: the name of a node by its number, for the transfers the journal names (may be empty).
std::optional<Diagnosis> Explain(const errors::Error& err, const Journal* journal, const TraceBook& traces,
                                 const NodeNameFn& nodeName = {});

// The journal's entries, oldest first, each transfer named by its worker's trace id and round.
std::vector<JournalEntry> JournalOf(const Journal& journal, const TraceBook& traces);

}  // namespace transfer
