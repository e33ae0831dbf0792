#include "pkg/transfer/run/summary.h"

#include <fmt/format.h>

#include "pkg/duration/duration.h"
#include "pkg/transfer/failure/err.h"
#include "pkg/transfer/run/reporter.h"

namespace transfer {

std::string_view StopReasonName(StopReason r) {
  constexpr std::string_view kNames[] = {"duration", "signal", "failure", "inconsistency"};  // by StopReason
  static_assert(std::size(kNames) == static_cast<size_t>(StopReason::kInconsistency) + 1);
  return kNames[static_cast<size_t>(r)];
}

namespace {

// Whole milliseconds: a summary has no use for nanoseconds.
std::string Round(std::chrono::nanoseconds d) {
  return duration::Format(std::chrono::duration_cast<std::chrono::milliseconds>(d));
}

std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

std::string HowItEnded(StopReason stoppedBy, std::chrono::nanoseconds d, const errors::Error& end) {
  const std::string in = Round(d);
  if (stoppedBy == StopReason::kInconsistency)
    return fmt::format("inconsistency found after {}: {}", in, FirstLine(end.Message()));
  if (stoppedBy == StopReason::kFailure) {
    return fmt::format("stopped after {} by a failure ({}), no inconsistency found: {}", in, ClassName(Classify(end)),
                       FirstLine(end.Message()));
  }
  return fmt::format("no inconsistency found in {}", in);
}

// A run that ended as asked passes only if what it exercised was checked: money moved while it
// ran, and the accounts were read. Each kind counts only when one of its plugins took part.
std::string Unchecked(const RunSummary& s, const PluginRoles& roles) {
  if (s.stoppedBy != StopReason::kDuration && s.stoppedBy != StopReason::kSignal) return {};
  bool transfers = false, checks = false;
  for (const auto& [name, p] : s.plugins) {
    if (roles.movesMoney.contains(name)) {
      transfers = true;
    } else if (!roles.background.contains(name)) {
      checks = true;
    }
  }
  const bool noTransfer = transfers && s.committed == 0, noRead = checks && s.readsChecked == 0;
  std::vector<std::string> unproven;
  if (noTransfer) unproven.emplace_back("no transfer round committed");
  if (noRead) {
    unproven.emplace_back("no check round read the accounts");
  } else {
    // Every check proves its own part: a replica check that never reached its replica proves
    // nothing of the replica, whatever the checks of the primary read.
    for (const auto& [name, role] : roles.checks) {
      const auto p = s.plugins.find(name);
      if (p == s.plugins.end()) continue;
      if (p->second.checked > 0 || (role.provenByRefusal && p->second.refused > 0)) continue;
      unproven.push_back(fmt::format("{} never {} {}", name, role.provenByRefusal ? "probed" : "read", role.reads));
    }
  }
  if (unproven.empty()) return {};
  std::string out;
  for (size_t i = 0; i < unproven.size(); i++) {
    if (i > 0) out += i + 1 == unproven.size() ? " and " : ", ";
    out += unproven[i];
  }
  return fmt::format("{} in {}", out, Round(s.duration));
}

}  // namespace

RunSummary Summarize(const Metrics& metrics, const PluginRoles& roles, std::chrono::nanoseconds duration,
                     StopReason stoppedBy, const errors::Error& end) {
  RunSummary s;
  s.duration = duration;
  s.stoppedBy = stoppedBy;
  s.inconsistency = stoppedBy == StopReason::kInconsistency;
  s.verdict = HowItEnded(stoppedBy, duration, end);
  const std::map<std::string, uint64_t> maxima = metrics.MaxMicros();
  for (const auto& [name, t] : metrics.Totals()) {
    const auto m = maxima.find(name);
    PluginFigures& p = s.plugins[name] = FiguresOf(t, StatsOf(t.latency, m == maxima.end() ? 0 : m->second), duration);
    // What the checks judged: a round that was refused, could not read or only paused judged nothing.
    s.readsChecked += t.checked;
    if (roles.movesMoney.contains(name)) {
      s.committed += p.rounds;
      s.aborted += p.failures[static_cast<size_t>(FailureClass::kAborted)];
      s.indeterminate += p.failures[static_cast<size_t>(FailureClass::kIndeterminate)];
      for (size_t i = 0; i < kFailureClasses; i++) s.transferFailures[i] += p.failures[i];
    }
  }
  s.unchecked = Unchecked(s, roles);
  if (!s.unchecked.empty()) s.verdict = "nothing was checked: " + s.unchecked;
  return s;
}

std::string PreparedLeftLine(const RunSummary& s) {
  const size_t n = s.preparedLeft.size();
  if (n == 0) return {};
  constexpr size_t kNamed = 4;
  std::string named;
  for (size_t i = 0; i < n && i < kNamed; i++) named += (i > 0 ? ", " : "") + s.preparedLeft[i];
  if (n > kNamed) fmt::format_to(std::back_inserter(named), " and {} more", n - kNamed);
  return fmt::format("{} {} of this run {} still prepared on the server: {}", n, n == 1 ? "branch" : "branches",
                     n == 1 ? "is" : "are", named);
}

std::string ShardsHeldLine(const RunSummary& s) {
  constexpr size_t kNamed = 4;
  size_t n = 0;
  std::string named;
  for (const ShardState& shard : s.shards) {
    for (const ShardBranchState& b : shard.branches) {
      if (n++ < kNamed) {
        fmt::format_to(std::back_inserter(named), "{}{} {}, {}", n > 1 ? "; " : "", shard.Label(), b.id,
                       DecisionWords(b.front));
      }
    }
  }
  if (n == 0) return {};
  if (n > kNamed) fmt::format_to(std::back_inserter(named), "; and {} more", n - kNamed);
  return fmt::format("the shards hold {} XA {} prepared, which {} {} rows locked: {}", n, n == 1 ? "branch" : "branches",
                     n == 1 ? "keeps" : "keep", n == 1 ? "its" : "their", named);
}

std::vector<std::string> SummaryLines(const RunSummary& s) {
  std::vector<std::string> lines;
  lines.push_back(fmt::format("Summary: ran {}, stopped by {}", Round(s.duration), StopReasonName(s.stoppedBy)));
  for (const auto& [name, p] : s.plugins) {
    std::string line = fmt::format("Summary {}: rounds {}, {:.2f}/s", name, p.rounds, p.rate);
    if (p.latency) {
      fmt::format_to(std::back_inserter(line), ", p50 {}, p95 {}, p99 {}, max {}", FormatMillis(p.latency->p50),
                     FormatMillis(p.latency->p95), FormatMillis(p.latency->p99), FormatMillis(p.latency->max));
    }
    for (size_t i = 0; i < kFailureClasses; i++) {
      if (p.failures[i] > 0)
        fmt::format_to(std::back_inserter(line), ", {} {}", ClassName(static_cast<FailureClass>(i)), p.failures[i]);
    }
    if (p.refused > 0) fmt::format_to(std::back_inserter(line), ", refused {}", p.refused);
    if (p.holds > 0) {
      fmt::format_to(std::back_inserter(line), ", held the transfers {} {} for {} in all, {} at most", p.holds,
                     p.holds == 1 ? "time" : "times", Round(p.held), Round(p.longestHold));
    }
    lines.push_back(std::move(line));
  }
  // Every class, zeros included, so that the line adds up to every transfer round that ended.
  std::string transfers = fmt::format("Summary transfers: committed {}", s.committed);
  for (FailureClass c : {FailureClass::kAborted, FailureClass::kUnavailable, FailureClass::kIndeterminate,
                         FailureClass::kError, FailureClass::kInconsistency}) {
    fmt::format_to(std::back_inserter(transfers), ", {} {}", ClassName(c), s.transferFailures[static_cast<size_t>(c)]);
  }
  fmt::format_to(std::back_inserter(transfers), "; full reads checked {}", s.readsChecked);
  lines.push_back(std::move(transfers));
  if (const std::string left = PreparedLeftLine(s); !left.empty()) lines.push_back("Summary: " + left);
  for (std::string line : ShardLines(s.shards)) {
    // "Summary shard 1 (...): ..." beside "Summary transfers: ..."
    if (!line.empty() && line[0] >= 'A' && line[0] <= 'Z') line[0] = static_cast<char>(line[0] - 'A' + 'a');
    lines.push_back("Summary " + line);
  }
  lines.push_back(fmt::format("Verdict: {}", s.verdict));
  return lines;
}

}  // namespace transfer
