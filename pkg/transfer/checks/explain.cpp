#include "pkg/transfer/checks/explain.h"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "pkg/transfer/checks/explain_copy.h"
#include "pkg/transfer/checks/explain_lost.h"
#include "pkg/transfer/failure/err.h"

namespace transfer {

namespace {

std::vector<HistoryEntry> HistoryOf(const ssot::History& h, const TraceBook& traces) {
  std::vector<HistoryEntry> out;
  const std::vector<ssot::Entry>& e = h.entries;
  for (size_t i = 0; i < e.size(); i++) {
    const bool initial = e[i].counterpart < 0;
    // An entry's change is the step from the one before. The first entry of a list cut short by
    // the count asked for was fetched only to give the next its change; the first of a history
    // that trimming cut is the oldest state known, and stays (its own change is not known).
    if (i == 0 && !initial && !h.oldestIncluded && e.size() > 1) continue;
    const int64_t change = initial || i == 0 ? 0 : e[i].record.Balance - e[i - 1].record.Balance;
    out.push_back({e[i].ts, e[i].record.Balance, e[i].record.Version, e[i].counterpart, change,
                   traces.Name(e[i].tag)});
  }
  return out;
}

// Accounts a read returned more than once: a read that breaks the table's shape.
std::vector<Finding> RowsOutOfPlace(const std::vector<Account>& read, std::vector<std::string>& lines) {
  std::map<int64_t, int> seen;
  for (const Account& a : read) seen[a.ID]++;
  std::vector<Finding> out;
  std::vector<int64_t> twice;
  for (const auto& [id, n] : seen) {
    if (n > 1) twice.push_back(id);
  }
  if (!twice.empty()) {
    const std::string sentence = fmt::format(
        "the read returned {} of its {} rows more than once (account {} read {} times{})", read.size() - seen.size(),
        read.size(), twice.front(), seen[twice.front()], twice.size() > 1 ? ", and others" : "");
    lines.push_back(sentence);
    for (int64_t id : twice) out.push_back({id, "duplicate_rows", "", sentence});
  }
  return out;
}

// Two transfers of this run one after the other on an account (versions v and v + 1) must chain:
// the second started from the balance the first left. When it did not, something else wrote the
// row between them; the transfers read it under their row locks, so this holds whatever the read
// that failed saw.
std::vector<Finding> WritesBetweenTransfers(const std::vector<JournalEntry>& journal, std::vector<std::string>& lines) {
  struct Step {
    int64_t version, balance, change;
    const std::string* transfer;
  };
  std::map<int64_t, std::vector<Step>> byAccount;
  for (const JournalEntry& e : journal) {
    // Only acknowledged transfers chain: one in doubt that did not apply shares its version with the
    // next one that did.
    if (e.inDoubt) continue;
    byAccount[e.src].push_back({e.srcVersion, e.srcBalance, -e.amount, &e.transfer});
    byAccount[e.dst].push_back({e.dstVersion, e.dstBalance, e.amount, &e.transfer});
  }
  std::vector<Finding> out;
  for (auto& [id, steps] : byAccount) {
    std::sort(steps.begin(), steps.end(), [](const Step& a, const Step& b) { return a.version < b.version; });
    // Two transfers that left one version: a lost update, which the journal names apart; the next
    // transfer chains from only one of them.
    if (std::adjacent_find(steps.begin(), steps.end(),
                           [](const Step& a, const Step& b) { return a.version == b.version; }) != steps.end()) {
      continue;
    }
    for (size_t i = 1; i < steps.size(); i++) {
      const Step& before = steps[i - 1];
      const Step& after = steps[i];
      const int64_t startedFrom = after.balance - after.change;
      if (after.version != before.version + 1 || startedFrom == before.balance) continue;
      const std::string sentence = fmt::format(
          "account {} held {} after transfer {} (version {}), but transfer {} found {} there: a write from outside "
          "this run changed it by {:+}",
          id, before.balance, *before.transfer, before.version, *after.transfer, startedFrom,
          startedFrom - before.balance);
      lines.push_back(sentence);
      out.push_back({id, "outside_write", *after.transfer, sentence});
      break;
    }
  }
  return out;
}

// A torn transfer between two shards of a sharded front: each shard read in a snapshot of its
// own, which the front does not tie together.
// Whether the accounts read live on more than one server: a few are enough to tell.
bool SpansShards(const std::vector<Account>& read, const AccountLocator& where) {
  if (read.empty()) return false;
  const std::string first = where(read.front().ID);
  if (first.empty()) return false;
  for (size_t i = 1; i < std::min<size_t>(read.size(), 8); i++) {
    const std::string other = where(read[i].ID);
    if (!other.empty() && other != first) return true;
  }
  return false;
}

constexpr std::string_view kNoSnapshotAcrossShards =
    "the front gives no snapshot across shards: a read beside the transfers sees each shard at a moment of its own, "
    "and so one shard's part of a transfer without the other's; at repeatable-read that is expected of it "
    "(isolation = \"serializable\" or check_quiesced read soundly there)";

void PlaceTornTransfers(const std::vector<Account>& read, const std::vector<JournalEntry>& journal,
                        const AccountLocator& where, Diagnosis& d) {
  bool across = false, torn = false;
  for (const Finding& f : d.findings) {
    if (f.kind != "torn") continue;
    torn = true;
    auto x = std::ranges::find_if(journal, [&](const JournalEntry& e) { return e.transfer == f.transfer; });
    if (x == journal.end()) continue;
    const std::string src = where(x->src), dst = where(x->dst);
    if (src.empty() || dst.empty()) continue;
    if (src == dst) {
      d.lines.push_back(fmt::format("accounts {} and {} of transfer {} are both on {}: torn within one server",
                                    x->src, x->dst, f.transfer, src));
      continue;
    }
    across = true;
    d.lines.push_back(
        fmt::format("account {} is on {}, account {} on {}", x->src, src, x->dst, dst));
  }
  if (across) {
    d.lines.emplace_back(kNoSnapshotAcrossShards);
  } else if (!torn && SpansShards(read, where)) {
    // The transfer the read saw half of had not returned, so the journal cannot name it; its
    // accounts are unknown, but a read through the front is torn that way all the same.
    d.lines.push_back(fmt::format("the read went through a sharded front; {}", kNoSnapshotAcrossShards));
  }
}

Diagnosis TotalsWithoutJournal(const TotalNotMatchError& t) {
  Diagnosis d;
  d.headline = fmt::format("the total read is {}, {} off the {} expected", t.Sum, t.Sum - t.Expect, t.Expect);
  d.lines.push_back("the read was not taken at a snapshot the source of truth can tell about, so only its total "
                    "is known to be wrong");
  return d;
}

// Lost updates the journal shows, where a total broke: named before the torn and outside writes,
// which the overwritten version makes look like either.
std::vector<Finding> LostUpdatesOfJournal(const Journal& journal, const TraceBook& traces, const NodeNameFn& nodeName,
                                          std::vector<std::string>& lines) {
  std::vector<Finding> out;
  const std::vector<LostUpdate> updates = LostUpdatesIn(journal.Entries(), &traces, nodeName);
  if (updates.empty()) return out;
  const Diagnosis d = DiagnoseLostUpdates({.found = updates});
  lines.push_back(d.headline);
  lines.insert(lines.end(), d.lines.begin(), d.lines.end());
  return d.findings;
}

}  // namespace

std::optional<Diagnosis> Explain(const errors::Error& err, const Journal* journal, const TraceBook& traces,
                                 const NodeNameFn& nodeName, const AccountLocator& where) {
  if (auto copy = ExplainCopy(err, journal, traces)) return copy;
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
  if (const auto* updates = errors::As<LostUpdates>(err)) return DiagnoseLostUpdates(*updates);
  if (const auto* stale = errors::As<StaleReads>(err)) return DiagnoseStaleReads(*stale, journal, traces);
  if (const auto* lost = errors::As<LostCommits>(err)) return DiagnoseLostCommits(*lost, journal, traces);
  if (const auto* missing = errors::As<MissingTransfers>(err)) return DiagnoseMissingTransfers(*missing);
  if (const auto* t = errors::As<TotalNotMatchError>(err)) {
    Diagnosis d;
    std::vector<std::string> shape;
    std::vector<Finding> misplaced = RowsOutOfPlace(t->Accounts, shape);
    if (!misplaced.empty()) {
      // Rows read twice distort every total; no transfer need be looked for.
      d.headline = fmt::format("the accounts add up to {}, expected {}: difference {:+}", t->Sum, t->Expect,
                               t->Sum - t->Expect);
    } else if (journal == nullptr) {
      d = TotalsWithoutJournal(*t);
    } else {
      const std::vector<JournalEntry> entries = JournalOf(*journal, traces);
      d = DiagnoseTotals(t->Accounts, t->Expect, t->Sum, entries, journal->Whole());
      if (where) PlaceTornTransfers(t->Accounts, entries, where, d);
      std::vector<std::string> between;
      std::vector<Finding> written = WritesBetweenTransfers(entries, between);
      d.lines.insert(d.lines.end(), between.begin(), between.end());
      d.findings.insert(d.findings.end(), written.begin(), written.end());
      std::vector<std::string> overwritten;
      std::vector<Finding> updates = LostUpdatesOfJournal(*journal, traces, nodeName, overwritten);
      d.lines.insert(d.lines.begin(), overwritten.begin(), overwritten.end());
      d.findings.insert(d.findings.begin(), updates.begin(), updates.end());
    }
    d.lines.insert(d.lines.begin(), shape.begin(), shape.end());
    d.findings.insert(d.findings.begin(), misplaced.begin(), misplaced.end());
    return d;
  }
  if (const auto* a = errors::As<Anomaly>(err)) {
    Diagnosis d;
    d.headline = a->sentence;
    if (a->accounts.empty()) d.findings.push_back({-1, a->kind, "", a->sentence});
    for (int64_t id : a->accounts) d.findings.push_back({id, a->kind, "", a->sentence});
    // A copy's wrong total, told like the primary's: which transfer it holds half of.
    if (!a->rows.empty() && journal != nullptr) {
      const Diagnosis rows = DiagnoseTotals(a->rows, a->expected, a->sum, JournalOf(*journal, traces), journal->Whole());
      d.lines.push_back("in the copy, " + rows.headline);
      d.lines.insert(d.lines.end(), rows.lines.begin(), rows.lines.end());
      d.findings.insert(d.findings.end(), rows.findings.begin(), rows.findings.end());
    }
    return d;
  }
  return std::nullopt;
}

std::vector<std::string> PlaceHalfTransfers(const std::vector<Account>& read, const Journal& journal,
                                            const TraceBook& traces, const AccountLocator& where) {
  std::map<int64_t, const Account*> byId;
  for (const Account& a : read) byId.emplace(a.ID, &a);
  std::vector<std::string> out;
  for (const JournalEntry& x : JournalOf(journal, traces)) {
    auto s = byId.find(x.src), t = byId.find(x.dst);
    if (s == byId.end() || t == byId.end()) continue;
    const bool debit = s->second->Version >= x.srcVersion, credit = t->second->Version >= x.dstVersion;
    if (debit == credit) continue;
    const int64_t shown = debit ? x.src : x.dst, missing = debit ? x.dst : x.src;
    auto at = [&](int64_t id) {
      const std::string w = where ? where(id) : "";
      return w.empty() ? std::string() : " (" + w + ")";
    };
    out.push_back(fmt::format("transfer {}{} shows on account {}{} and not on account {}{}", x.transfer,
                              x.inDoubt ? ", whose commit's outcome is unknown," : "", shown, at(shown), missing,
                              at(missing)));
  }
  return out;
}

std::vector<JournalEntry> JournalOf(const Journal& journal, const TraceBook& traces) {
  std::vector<JournalEntry> out;
  for (const Journal::Entry& e : journal.Entries()) {
    out.push_back({traces.Name(e.tag), e.src, e.dst, e.amount, e.srcBalance, e.srcVersion, e.dstBalance, e.dstVersion,
                   e.inDoubt});
  }
  return out;
}

}  // namespace transfer
