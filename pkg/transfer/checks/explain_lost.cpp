#include "pkg/transfer/checks/explain_lost.h"

#include "pkg/transfer/core/cluster.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace transfer {

namespace {

// How many accounts a diagnosis spells out; the rest are counted.
constexpr size_t kAccountsExplained = 8;

std::string Seconds(std::chrono::nanoseconds d) {
  return fmt::format("{:.3f}s", std::chrono::duration<double>(d).count());
}

// The acknowledged transfer that left `version` and `balance` on `account`, from the journal. The
// transfer that found the account behind (`reader`) may have left the same again: it is not the one.
std::optional<std::string> WhoLeft(const std::vector<Journal::Entry>& entries, const TraceBook& traces,
                                   int64_t account, int64_t version, int64_t balance, uint64_t reader) {
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (it->inDoubt || (reader != 0 && it->tag == reader)) continue;
    if ((it->src == account && it->srcVersion == version && it->srcBalance == balance) ||
        (it->dst == account && it->dstVersion == version && it->dstBalance == balance)) {
      return traces.Name(it->tag);
    }
  }
  return std::nullopt;
}

// "transfer X" from the journal, or what the evidence allows.
std::string Earlier(const std::vector<Journal::Entry>& entries, const TraceBook& traces, int64_t account,
                    const Acked::State& acked, uint64_t reader) {
  return WhoLeft(entries, traces, account, acked.version, acked.balance, reader)
      .transform([](const std::string& name) { return "transfer " + name; })
      .value_or(acked.at.count() == 0 ? std::string("the state start-up read")
                                      : std::string("an acknowledged transfer older than the journal reaches"));
}

}  // namespace

Diagnosis DiagnoseLostCommits(const LostCommits& lost, const Journal* journal, const TraceBook& traces) {
  Diagnosis d;
  const std::vector<Journal::Entry> entries = journal ? journal->Entries() : std::vector<Journal::Entry>{};
  const size_t n = lost.found.size();
  const bool missingThere = std::ranges::any_of(
      lost.found, [](const LostCommit& f) { return f.ackedNodeVersion && *f.ackedNodeVersion < f.acked.version; });
  d.headline = fmt::format("{} {} {} found below what the server had acknowledged: {}", n,
                           n == 1 ? "account" : "accounts", n == 1 ? "was" : "were",
                           lost.byTransfer ? "the server lost an acknowledged commit, or served a stale locking read "
                                             "to a transfer that then committed"
                           : missingThere  ? "the server lost an acknowledged commit: read again where it was "
                                             "acknowledged, it is missing there too"
                                           : "the server lost an acknowledged commit, or served a stale read of the "
                                             "latest state");
  for (size_t i = 0; i < n; i++) {
    const LostCommit& f = lost.found[i];
    const std::string earlier = Earlier(entries, traces, f.account, f.acked, f.tag);
    const std::string where = f.readNode.empty() ? "" : " on " + NodeWords(f.readNode);
    const std::string reader =
        lost.byTransfer ? fmt::format("transfer {} committed after its locking read found", traces.Name(f.tag))
                        : fmt::format("a read of the latest state{} begun {} into the run found", where,
                                      Seconds(f.readStart));
    const std::string ackedBy = f.ackedNode.empty() ? "" : " by " + NodeWords(f.ackedNode);
    std::string sentence = fmt::format("{} account {} at version {} (balance {}), where {} had left version {} "
                                       "(balance {}), acknowledged{} {} into the run",
                                       reader, f.account, f.readVersion, f.readBalance, earlier, f.acked.version,
                                       f.acked.balance, ackedBy, Seconds(f.acked.at));
    if (f.readVersion == f.acked.version) sentence += " (the same version with another balance: or a write from outside "
                                                      "this run that kept the version)";
    if (f.ackedNodeVersion) {
      sentence += *f.ackedNodeVersion >= f.acked.version
                      ? fmt::format("; read again, {} holds version {}", NodeWords(f.ackedNode), *f.ackedNodeVersion)
                      : fmt::format("; read again, {}, which acknowledged it, holds version {}: the commit is missing "
                                    "there too",
                                    NodeWords(f.ackedNode), *f.ackedNodeVersion);
    }
    if (i < kAccountsExplained) d.lines.push_back(sentence);
    d.findings.push_back({f.account, "lost_commit", earlier, sentence});
  }
  if (n > kAccountsExplained) d.lines.push_back(fmt::format("and {} accounts more", n - kAccountsExplained));
  return d;
}

Diagnosis DiagnoseStaleReads(const StaleReads& stale, const Journal* journal, const TraceBook& traces) {
  Diagnosis d;
  const std::vector<Journal::Entry> entries = journal ? journal->Entries() : std::vector<Journal::Entry>{};
  const size_t n = stale.found.size();
  d.headline = n == 1 ? std::string("1 account was served below what the server had acknowledged, and the node "
                                    "that acknowledged it holds it: a stale read, not a lost commit")
                      : fmt::format("{} accounts were served below what the server had acknowledged, and the nodes "
                                    "that acknowledged them hold them: a stale read, not a lost commit",
                                    n);
  for (size_t i = 0; i < n; i++) {
    const StaleRead& r = stale.found[i];
    std::string sentence = StaleReadSentence(r);
    fmt::format_to(std::back_inserter(sentence), " (left by {}); read again, {} holds version {}",
                   Earlier(entries, traces, r.account, r.acked, 0), NodeWords(r.ackedNode), r.ackedNodeVersion);
    if (r.syncedVersion) {
      fmt::format_to(std::back_inserter(sentence), ", and {} serves version {} with wsrep_sync_wait = 1",
                     NodeWords(r.readNode), *r.syncedVersion);
    }
    if (i < kAccountsExplained) d.lines.push_back(sentence);
    d.findings.push_back({r.account, "stale_read", "", sentence});
  }
  if (n > kAccountsExplained) d.lines.push_back(fmt::format("and {} accounts more", n - kAccountsExplained));
  if (!stale.causality.empty()) {
    d.lines.push_back(stale.causality +
                      ": its reads do not wait for the commits of other nodes, which causal_reads = true takes them "
                      "to do");
  }
  return d;
}

Diagnosis DiagnoseLostUpdates(const LostUpdates& updates) {
  Diagnosis d;
  const size_t n = updates.found.size();
  d.headline = fmt::format("{} {} left at one version by two acknowledged commits: {}", n,
                           n == 1 ? "account was" : "accounts were", kLostUpdateCause);
  for (size_t i = 0; i < n; i++) {
    const LostUpdate& u = updates.found[i];
    std::string sentence = LostUpdateSentence(u);
    const auto when = [](const std::string& node, std::chrono::nanoseconds at) {
      return fmt::format("{}{} into the run", node.empty() ? "" : "by " + NodeWords(node) + " ", Seconds(at));
    };
    if (u.firstAtStart) {
      fmt::format_to(std::back_inserter(sentence), " (the second acknowledged {})", when(u.secondNode, u.secondAt));
    } else {
      fmt::format_to(std::back_inserter(sentence), " (the first acknowledged {}, the second {})",
                     when(u.firstNode, u.firstAt), when(u.secondNode, u.secondAt));
    }
    if (i < kAccountsExplained) d.lines.push_back(sentence);
    d.findings.push_back({u.account, "lost_update", u.second, sentence});
  }
  if (n > kAccountsExplained) d.lines.push_back(fmt::format("and {} accounts more", n - kAccountsExplained));
  return d;
}

std::vector<LostUpdate> LostUpdatesIn(const std::vector<Journal::Entry>& entries, const TraceBook* traces,
                                      const NodeNameFn& nodeName) {
  std::map<std::pair<int64_t, int64_t>, std::vector<const Journal::Entry*>> left;  // (account, version)
  for (const Journal::Entry& e : entries) {
    if (e.inDoubt) continue;
    left[{e.src, e.srcVersion}].push_back(&e);
    left[{e.dst, e.dstVersion}].push_back(&e);
  }
  const auto name = [&](uint64_t tag) { return traces != nullptr ? traces->Name(tag) : std::string(); };
  const auto node = [&](int n) { return nodeName ? nodeName(n) : std::string(); };
  std::vector<std::pair<const Journal::Entry*, LostUpdate>> out;
  for (const auto& [key, by] : left) {
    if (by.size() < 2 || !std::ranges::any_of(by, [](const Journal::Entry* e) { return e->snapshotRead; })) continue;
    const Journal::Entry& first = *by[by.size() - 2];
    const Journal::Entry& second = *by.back();
    out.push_back({&second,
                   {.account = key.first,
                    .readVersion = key.second - 1,
                    .version = key.second,
                    .firstVersion = key.second,
                    .first = name(first.tag),
                    .second = name(second.tag),
                    .firstAtStart = false,
                    .firstNode = node(first.node),
                    .secondNode = node(second.node),
                    .firstAt = first.at,
                    .secondAt = second.at}});
  }
  // In the order the second commits came.
  std::ranges::sort(out, {}, [](const auto& p) { return p.first; });
  std::vector<LostUpdate> updates;
  for (auto& [_, u] : out) updates.push_back(std::move(u));
  return updates;
}

Diagnosis DiagnoseMissingTransfers(const MissingTransfers& m) {
  Diagnosis d;
  const int64_t missing = static_cast<int64_t>(m.acknowledged) - m.held;
  d.headline = fmt::format("the tables hold the work of {} transfers since start-up; {} were acknowledged and {} {} in "
                           "doubt: at least {} acknowledged transfers are missing",
                           m.held, m.acknowledged, m.inDoubt, m.inDoubt == 1 ? "was" : "were", missing);
  d.lines.push_back("every transfer adds one to the version of each of its two accounts and other writers only add "
                    "to them: the server lost acknowledged commits (a crash that lost the last of them, a failover "
                    "to a copy that had not received them)");
  if (m.inDoubt > 0) {
    d.lines.push_back(fmt::format("{} {} in doubt: {} whose outcome is unknown (a lost answer, or cut short by the "
                                  "stop), which may or may not have applied; each that did hides one lost transfer",
                                  m.inDoubt, m.inDoubt == 1 ? "transfer was" : "transfers were",
                                  m.inDoubt == 1 ? "a commit" : "commits"));
  }
  d.findings.push_back({-1, "lost_commits", "", d.headline});
  return d;
}

}  // namespace transfer
