#include "pkg/transfer/checks/explain_lost.h"

#include <fmt/format.h>

#include <optional>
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

}  // namespace

Diagnosis DiagnoseLostCommits(const LostCommits& lost, const Journal* journal, const TraceBook& traces) {
  Diagnosis d;
  const std::vector<Journal::Entry> entries = journal ? journal->Entries() : std::vector<Journal::Entry>{};
  const size_t n = lost.found.size();
  d.headline = fmt::format("{} {} {} found below what the server had acknowledged: {}", n,
                           n == 1 ? "account" : "accounts", n == 1 ? "was" : "were",
                           lost.byTransfer ? "the server lost an acknowledged commit, or served a stale locking read "
                                             "to a transfer that then committed"
                                           : "the server lost an acknowledged commit, or served a stale read of the "
                                             "latest state");
  for (size_t i = 0; i < n; i++) {
    const LostCommit& f = lost.found[i];
    const std::string earlier =
        WhoLeft(entries, traces, f.account, f.acked.version, f.acked.balance, f.tag)
            .transform([](const std::string& name) { return "transfer " + name; })
            .value_or(f.acked.at.count() == 0 ? std::string("the state start-up read")
                                              : std::string("an acknowledged transfer older than the journal reaches"));
    const std::string reader =
        lost.byTransfer ? fmt::format("transfer {} committed after its locking read found", traces.Name(f.tag))
                        : fmt::format("a read of the latest state begun {} into the run found", Seconds(f.readStart));
    std::string sentence = fmt::format("{} account {} at version {} (balance {}), where {} had left version {} "
                                       "(balance {}), acknowledged {} into the run",
                                       reader, f.account, f.readVersion, f.readBalance, earlier, f.acked.version,
                                       f.acked.balance, Seconds(f.acked.at));
    if (f.readVersion == f.acked.version) sentence += " (the same version with another balance: or a write from outside "
                                                      "this run that kept the version)";
    if (i < kAccountsExplained) d.lines.push_back(sentence);
    d.findings.push_back({f.account, "lost_commit", earlier, sentence});
  }
  if (n > kAccountsExplained) d.lines.push_back(fmt::format("and {} accounts more", n - kAccountsExplained));
  return d;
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
