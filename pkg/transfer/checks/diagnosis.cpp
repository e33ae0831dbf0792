#include "pkg/transfer/checks/diagnosis.h"

#include <algorithm>
#include <map>
#include <optional>
#include <utility>

#include <fmt/format.h>

namespace transfer {

namespace {

std::string Name(const std::string& transfer) { return transfer.empty() ? "(unnamed)" : transfer; }

std::string Describe(int64_t id, const HistoryEntry& e) {
  std::string s = fmt::format("ts {}: balance {}, version {}, ", e.ts, e.balance, e.version);
  if (e.counterpart < 0) return s + "initial";
  int64_t from = e.change < 0 ? id : e.counterpart, to = e.change < 0 ? e.counterpart : id;
  return s + fmt::format("transfer {} moved {} from account {} to account {}", Name(e.transfer),
                         e.change < 0 ? -e.change : e.change, from, to);
}

// The history entry whose state the read shows, if the evidence can tell.
struct Match {
  std::optional<size_t> entry;
  bool byBalance = false;  // the version matched nothing shown, the balance did
  bool beyond = false;     // the version lies past a cut end of the history: it may match an entry not shown
};

Match MatchRead(const SsotEvidence& a, size_t at) {
  const auto& h = a.history;
  for (size_t i = 0; i < h.size(); i++) {
    if (h[i].version != a.readVersion) continue;
    // The same version with another balance: a state no transfer produced, whatever the balance matches.
    return h[i].balance == a.readBalance ? Match{.entry = i} : Match{};
  }
  // A version outside what is shown may belong to a trimmed or omitted entry, so a balance match here
  // could be a coincidence: only a version within the shown range has surely matched nothing.
  bool olderCut = h.front().counterpart >= 0 && a.readVersion < h.front().version;
  bool newerCut = !a.newestIncluded && a.readVersion > h.back().version;
  if (olderCut || newerCut) return {.entry = std::nullopt, .byBalance = false, .beyond = true};
  // Balances recur; the state nearest the snapshot is the likeliest one.
  auto distance = [at](size_t i) { return i > at ? i - at : at - i; };
  std::optional<size_t> best;
  for (size_t i = 0; i < h.size(); i++)
    if (h[i].balance == a.readBalance && (!best || distance(i) < distance(*best))) best = i;
  return {.entry = best, .byBalance = best.has_value()};
}

void DiagnoseAccount(int64_t ts, const SsotEvidence& a, Diagnosis& d) {
  const auto& h = a.history;
  std::optional<size_t> at;  // the entry valid at ts
  for (size_t i = 0; i < h.size() && h[i].ts <= ts; i++) at = i;
  auto note = [&](const std::string& text) { d.lines.push_back(fmt::format("account {}: {}", a.id, text)); };
  auto say = [&](const char* kind, const std::string& transfer, const std::string& sentence) {
    d.findings.push_back({a.id, kind, transfer, sentence});
    note(sentence);
  };

  std::string head = fmt::format("account {}: read balance {} at version {}", a.id, a.readBalance, a.readVersion);
  if (!at) {
    d.lines.push_back(head);
    for (auto& e : h) d.lines.push_back("  " + Describe(a.id, e));
    note(h.empty() ? "no recorded history to compare with"
                   : fmt::format("the kept history starts at ts {}, after the snapshot: nothing to compare with",
                                 h.front().ts));
    return;
  }
  d.lines.push_back(head +
                    fmt::format("; recorded at ts {}: balance {} at version {}", ts, h[*at].balance, h[*at].version));
  Match m = MatchRead(a, *at);
  for (size_t i = 0; i < h.size(); i++)
    d.lines.push_back("  " + Describe(a.id, h[i]) + (i == *at ? " <- snapshot" : "") +
                      (m.entry == i ? " <- read" : ""));
  if (m.byBalance) note("the read's version matches no entry; matched by balance alone");

  if (m.entry && *m.entry < *at) {
    const HistoryEntry& x = h[*m.entry + 1];
    say("missed", x.transfer,
        fmt::format("the snapshot at {} missed transfer {} committed at {} {} {}", ts, Name(x.transfer), x.ts,
                    x.ts < ts ? "<" : "<=", ts));
  } else if (m.entry && *m.entry > *at) {
    const HistoryEntry& x = h[*at + 1];
    say("saw_future", x.transfer, fmt::format("it saw transfer {} committed at {} > {}", Name(x.transfer), x.ts, ts));
  } else if (m.entry) {
    note("the read shows the state recorded at the snapshot");
  } else if (m.beyond) {
    note(fmt::format("version {} is {} (versions {} to {}): whether a recorded transfer produced it cannot be told",
                     a.readVersion,
                     a.readVersion < h.front().version ? "older than the history kept" : "newer than the entries shown",
                     h.front().version, h.back().version));
  } else {
    say("unknown_balance", "", "it holds a balance no recorded transfer produced");
  }
}

// Versions a journal transfer produced for one account, with the balance it left there.
struct Produced {
  int64_t balance;
  const std::string* transfer;
};

void FindTorn(const std::map<int64_t, const Account*>& read, int64_t difference,
              const std::vector<JournalEntry>& journal, Diagnosis& d) {
  // Per pair of accounts, the torn transfers in journal order: the newest is named, the rest listed.
  std::map<std::pair<int64_t, int64_t>, std::vector<size_t>> pairs;
  int64_t moved = 0;
  for (size_t i = 0; i < journal.size(); i++) {
    const JournalEntry& x = journal[i];
    auto s = read.find(x.src), t = read.find(x.dst);
    if (s == read.end() || t == read.end()) continue;
    bool debit = s->second->Version >= x.srcVersion, credit = t->second->Version >= x.dstVersion;
    if (debit == credit) continue;
    if (x.inDoubt) {
      // Had it not applied, a later transfer would have made the same version: nothing is proven.
      d.lines.push_back(fmt::format("transfer {}, whose commit's outcome is unknown, shows on account {} and not on "
                                    "account {}: torn only if it committed",
                                    Name(x.transfer), debit ? x.src : x.dst, debit ? x.dst : x.src));
      continue;
    }
    moved += debit ? -x.amount : x.amount;
    pairs[std::minmax(x.src, x.dst)].push_back(i);
  }
  if (pairs.empty()) return;

  std::vector<std::vector<size_t>> byNewest;
  for (auto& [_, torn] : pairs) byNewest.push_back(torn);
  std::ranges::sort(byNewest, {}, [](const auto& torn) { return torn.back(); });
  for (auto& torn : byNewest) {
    const JournalEntry& x = journal[torn.back()];
    int64_t sv = read.at(x.src)->Version, dv = read.at(x.dst)->Version;
    Finding f{.account = 0, .kind = "torn", .transfer = x.transfer, .sentence = ""};
    if (sv >= x.srcVersion) {
      f.account = x.dst;
      f.sentence = fmt::format(
          "the read saw the debit of transfer {0} (account {1} at version {2}) but not its credit (account {3} at "
          "version {4}; {0} made it {5}); {0} moved {6}",
          Name(x.transfer), x.src, sv, x.dst, dv, x.dstVersion, x.amount);
    } else {
      f.account = x.src;
      f.sentence = fmt::format(
          "the read saw the credit of transfer {0} (account {1} at version {2}) but not its debit (account {3} at "
          "version {4}; {0} made it {5}); {0} moved {6}",
          Name(x.transfer), x.dst, dv, x.src, sv, x.srcVersion, x.amount);
    }
    d.lines.push_back(f.sentence);
    if (torn.size() > 1) {
      std::string older;
      for (size_t k = 0; k + 1 < torn.size(); k++) older += (k ? ", " : "") + Name(journal[torn[k]].transfer);
      d.lines.push_back(fmt::format("older torn transfers between accounts {} and {}: {}", x.src, x.dst, older));
    }
    d.findings.push_back(std::move(f));
  }
  d.lines.push_back(moved == difference
                        ? fmt::format("the torn transfers' amounts add up to the difference of {:+}", difference)
                        : fmt::format("the torn transfers' amounts add up to {:+}, not to the difference of {:+}",
                                      moved, difference));
}

void FindOutsideWrites(const std::map<int64_t, const Account*>& read, const std::vector<JournalEntry>& journal,
                       Diagnosis& d) {
  std::map<int64_t, std::map<int64_t, Produced>> produced;  // account -> version -> what made it
  std::map<std::pair<int64_t, int64_t>, Produced> inDoubt;  // (account, version) -> what may have made it
  for (auto& x : journal) {
    if (x.inDoubt) {
      inDoubt[{x.src, x.srcVersion}] = {x.srcBalance, &x.transfer};
      inDoubt[{x.dst, x.dstVersion}] = {x.dstBalance, &x.transfer};
      continue;
    }
    produced[x.src][x.srcVersion] = {x.srcBalance, &x.transfer};
    produced[x.dst][x.dstVersion] = {x.dstBalance, &x.transfer};
  }
  for (auto& [id, a] : read) {
    auto p = produced.find(id);
    if (p == produced.end()) continue;  // no transfer of the journal touched it: nothing is known
    const auto& versions = p->second;
    // A transfer whose commit's outcome is unknown may have left exactly this: unknown, not wrong.
    if (auto maybe = inDoubt.find({id, a->Version}); maybe != inDoubt.end() && maybe->second.balance == a->Balance) {
      d.lines.push_back(fmt::format("account {} holds what transfer {}, whose commit's outcome is unknown, would have "
                                    "left (version {}): unknown whether it applied",
                                    id, Name(*maybe->second.transfer), a->Version));
      continue;
    }
    std::string sentence = fmt::format("account {} holds a version no transfer of this run produced", id);
    if (auto v = versions.find(a->Version); v != versions.end()) {
      if (v->second.balance == a->Balance) continue;
      sentence += fmt::format(": its balance {} differs from the {} that transfer {} left at version {}", a->Balance,
                              v->second.balance, Name(*v->second.transfer), a->Version);
      d.findings.push_back({id, "outside_write", *v->second.transfer, sentence});
    } else if (auto& [last, made] = *versions.rbegin(); a->Version > last) {
      sentence += fmt::format(" (version {}; the newest transfer of this run on it, {}, made it {})", a->Version,
                              Name(*made.transfer), last);
      d.findings.push_back({id, "outside_write", "", sentence});
    } else {
      continue;  // below or between the journal's versions: older than the journal reaches
    }
    d.lines.push_back(sentence);
  }
}

}  // namespace

Diagnosis DiagnoseAgainstSsot(int64_t ts, const std::vector<SsotEvidence>& accounts) {
  Diagnosis d;
  if (accounts.size() == 1)
    d.headline = fmt::format("1 account differs from the source of truth at ts {}", ts);
  else
    d.headline = fmt::format("{} accounts differ from the source of truth at ts {}", accounts.size(), ts);
  for (auto& a : accounts) DiagnoseAccount(ts, a, d);
  return d;
}

Diagnosis DiagnoseTotals(const std::vector<Account>& read, int64_t expected, int64_t sum,
                         const std::vector<JournalEntry>& journal, bool wholeRun) {
  Diagnosis d;
  d.headline = fmt::format("the accounts add up to {}, expected {}: difference {:+}", sum, expected, sum - expected);
  std::map<int64_t, const Account*> byId;
  for (auto& a : read) byId.emplace(a.ID, &a);
  FindTorn(byId, sum - expected, journal, d);
  FindOutsideWrites(byId, journal, d);
  // The journal's reach: too short only where it lost entries of this run.
  if (d.findings.empty() && wholeRun) {
    d.lines.push_back(fmt::format(
        "nothing in the journal explains it, and the journal holds every transfer of this run ({}): the read saw a "
        "transfer whose commit had not returned (one in flight, or whose outcome stayed unknown)",
        journal.size()));
  } else if (d.findings.empty()) {
    d.lines.push_back(fmt::format(
        "nothing in the journal of this run's last {} transfer{} explains it: the transfers at fault may be older "
        "than it reaches",
        journal.size(), journal.size() == 1 ? "" : "s"));
  }
  return d;
}

std::string Render(const Diagnosis& d) {
  std::string out = d.headline;
  for (auto& l : d.lines) out += "\n  " + l;
  return out;
}

}  // namespace transfer
