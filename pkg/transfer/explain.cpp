#include "pkg/transfer/explain.h"

#include <fmt/format.h>

#include "pkg/transfer/err.h"

namespace transfer {

namespace {

std::vector<HistoryEntry> HistoryOf(const ssot::History& h, const TraceBook& traces) {
  std::vector<HistoryEntry> out;
  const std::vector<ssot::Entry>& e = h.entries;
  for (size_t i = 0; i < e.size(); i++) {
    const bool initial = e[i].counterpart < 0;
    // An entry's change is the step from the one before; the first entry of a trimmed list was
    // fetched only to give the next its change.
    if (i == 0 && !initial && e.size() > 1) continue;
    const int64_t change = initial || i == 0 ? 0 : e[i].record.Balance - e[i - 1].record.Balance;
    out.push_back({e[i].ts, e[i].record.Balance, e[i].record.Version, e[i].counterpart, change,
                   traces.Name(e[i].tag)});
  }
  return out;
}

Diagnosis TotalsWithoutJournal(const TotalNotMatchError& t) {
  Diagnosis d;
  d.headline = fmt::format("the total read is {}, {} off the {} expected", t.Sum, t.Sum - t.Expect, t.Expect);
  d.lines.push_back("the read was not taken at a snapshot the source of truth can tell about, so only its total "
                    "is known to be wrong");
  return d;
}

}  // namespace

std::optional<Diagnosis> Explain(const errors::Error& err, const Journal* journal, const TraceBook& traces) {
  if (const auto* m = errors::As<SsotMismatch>(err)) {
    std::vector<SsotEvidence> evidence;
    for (const auto& a : m->accounts) {
      if (a.history.entries.empty()) continue;
      evidence.push_back({a.read.ID, a.read.Balance, a.read.Version, HistoryOf(a.history, traces),
                          a.history.newestIncluded});
    }
    Diagnosis d = DiagnoseAgainstSsot(m->Ts, evidence);
    if (m->accounts.size() > evidence.size()) {
      d.lines.push_back(fmt::format("{} more accounts differ; their history was not kept for the report",
                                    m->accounts.size() - evidence.size()));
    }
    return d;
  }
  if (const auto* t = errors::As<TotalNotMatchError>(err)) {
    if (journal == nullptr) return TotalsWithoutJournal(*t);
    std::vector<JournalEntry> entries;
    for (const Journal::Entry& e : journal->Entries()) {
      entries.push_back({traces.Name(e.tag), e.src, e.dst, e.amount, e.srcBalance, e.srcVersion, e.dstBalance,
                         e.dstVersion});
    }
    return DiagnoseTotals(t->Accounts, t->Expect, t->Sum, entries);
  }
  return std::nullopt;
}

}  // namespace transfer
