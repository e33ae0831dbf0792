#include "pkg/transfer/checks/explain_copy.h"

#include <map>
#include <utility>

#include <fmt/format.h>

#include "pkg/transfer/checks/explain.h"

namespace transfer {

namespace {

constexpr size_t kNamed = 8;

// The transfer that left `account` at `version`, by the journal; an acknowledged one before one in doubt,
// which may not have applied.
class Leavers {
 public:
  explicit Leavers(const std::vector<JournalEntry>& journal) {
    for (const JournalEntry& e : journal) {
      Put({e.src, e.srcVersion}, e);
      Put({e.dst, e.dstVersion}, e);
    }
  }
  // "transfer X", "transfer X (in doubt)", or empty.
  std::string Name(int64_t account, int64_t version) const {
    auto it = by_.find({account, version});
    if (it == by_.end()) return "";
    return fmt::format("transfer {}{}", it->second->transfer, it->second->inDoubt ? " (in doubt)" : "");
  }
  bool Empty() const { return by_.empty(); }

 private:
  void Put(std::pair<int64_t, int64_t> key, const JournalEntry& e) {
    auto [it, added] = by_.try_emplace(key, &e);
    if (!added && it->second->inDoubt && !e.inDoubt) it->second = &e;
  }
  std::map<std::pair<int64_t, int64_t>, const JournalEntry*> by_;
};

std::string Known(const std::string& name, int64_t version) {
  return name.empty() ? fmt::format("no transfer of the journal left version {}", version) : name;
}

Finding Explain(const CopyEvidence::Pair& p, const Leavers& leavers) {
  const Account& m = p.primary;
  const Account& c = p.copy;
  if (c.Version < m.Version) {
    const std::string lacks = leavers.Name(m.ID, c.Version + 1);
    const int64_t more = m.Version - c.Version - 1;
    return {
        m.ID, "copy_behind", lacks,
        fmt::format("account {}: the replica holds version {} (balance {}), the primary version {} (balance {}); the "
                    "replica lacks {}{}",
                    m.ID, c.Version, c.Balance, m.Version, m.Balance,
                    lacks.empty() ? fmt::format("version {}, which no transfer of the journal left", c.Version + 1)
                                  : fmt::format("{} (version {})", lacks, c.Version + 1),
                    more > 0 ? fmt::format(" and {} later", more) : "")};
  }
  if (c.Version == m.Version) {
    const std::string left = leavers.Name(m.ID, m.Version);
    return {m.ID, "copy_differs", left,
            fmt::format("account {}: at version {} the replica holds balance {}, the primary {} ({})", m.ID, m.Version,
                        c.Balance, m.Balance,
                        left.empty() ? Known(left, m.Version) : left + " left " + std::to_string(m.Balance))};
  }
  const std::string left = leavers.Name(m.ID, c.Version);
  return {
      m.ID, "copy_ahead", left,
      fmt::format("account {}: the replica holds version {} (balance {}), newer than the primary's {} (balance {}); {}",
                  m.ID, c.Version, c.Balance, m.Version, m.Balance,
                  left.empty() ? Known(left, c.Version) : left + " left it")};
}

}  // namespace

errors::Error WithCopyEvidence(const errors::Error& report, CopyEvidence evidence) {
  if (!report) return report;
  return errors::NewWithPayload(report.Message(), std::move(evidence), report);
}

Diagnosis DiagnoseCopy(const CopyEvidence& e, const std::vector<JournalEntry>& journal) {
  const Leavers leavers(journal);
  Diagnosis d;
  std::string ids;
  bool behind = false;
  for (size_t i = 0; i < e.differing.size(); i++) {
    const CopyEvidence::Pair& p = e.differing[i];
    behind |= p.copy.Version < p.primary.Version;
    if (i >= kNamed) continue;
    if (i > 0) ids += i + 1 == e.differing.size() ? " and " : ", ";
    ids += std::to_string(p.primary.ID);
    d.findings.push_back(Explain(p, leavers));
    d.lines.push_back(d.findings.back().sentence);
  }
  if (e.differing.size() > kNamed) fmt::format_to(std::back_inserter(ids), " and {} more", e.differing.size() - kNamed);
  d.headline = fmt::format("{} {} between the primary and the replica: {}", e.differing.size(),
                           e.differing.size() == 1 ? "account differs" : "accounts differ", ids);
  if (journal.empty()) d.lines.push_back("no journal of this run's transfers was kept, so none is named");
  if (e.copyTotal != e.primaryTotal || e.versionsBehind > 0) {
    std::string line = fmt::format("the replica's accounts add up to {} ({:+} against the primary's {})",
                                   e.copyTotal, e.copyTotal - e.primaryTotal, e.primaryTotal);
    if (e.versionsBehind > 0) {
      fmt::format_to(std::back_inserter(line), "; it lacks {} versions, the work of at least {} {}",
                     e.versionsBehind, (e.versionsBehind + 1) / 2,
                     (e.versionsBehind + 1) / 2 == 1 ? "transfer" : "transfers");
    }
    d.lines.push_back(std::move(line));
  }
  if (!e.caughtUp) {
    d.lines.push_back(
        "not caught up: the replica was read at whatever moment it had reached, so an account behind "
        "there may only not have been applied yet");
  } else if (behind) {
    d.lines.push_back(fmt::format("the replica had caught up to {} and was still behind: {}",
                                  e.position.empty() ? "the primary's read" : e.position,
                                  e.copyTotal == e.primaryTotal ? "a skipped transaction"
                                                                : "it lost applied work, or applied part of a "
                                                                  "transaction"));
  } else {
    d.lines.push_back(
        fmt::format("the replica had caught up to {}", e.position.empty() ? "the primary's read" : e.position));
  }
  return d;
}

std::optional<Diagnosis> ExplainCopy(const errors::Error& err, const Journal* journal, const TraceBook& traces) {
  const CopyEvidence* e = errors::As<CopyEvidence>(err);
  if (e == nullptr || e->differing.empty()) return std::nullopt;
  return DiagnoseCopy(*e, journal == nullptr ? std::vector<JournalEntry>{} : JournalOf(*journal, traces));
}

}  // namespace transfer
