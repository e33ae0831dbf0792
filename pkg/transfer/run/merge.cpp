#include "pkg/transfer/run/merge.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "pkg/mysql/dsn.h"

namespace transfer {

namespace {

using json = nlohmann::ordered_json;

// What each process may set for itself: the rest of the configuration is the bank's and its
// workload's, and shares that differ there were not one test.
const std::set<std::string> kPerProcessKeys = {"shard", "report_file", "metrics_addr", "seed", "verbose", "dsn"};

int Rank(int status) {
  switch (status) {
    case 0: return 0;
    case 3: return 1;
    case 2: return 3;
    case 4: return 4;
    case 1: return 5;
    default: return 2;  // 128 + n: stopped at once, between a run that proved nothing and a bad flag
  }
}

struct Read {
  std::string name;
  int64_t index = 0, of = 1;  // the whole bank is share 0 of 1
  bool whole = true;
  std::optional<int> status;  // absent: the run did not end
  std::string line;
  json config, summary;
};

std::string ShareName(const Read& r) {
  return r.whole ? std::string("the whole bank") : fmt::format("share {}/{}", r.index, r.of);
}

// Why `text` is no report a merge can take; empty when it is one.
std::string Parse(const ShareReportText& in, Read& out) {
  out.name = in.name;
  if (!in.unreadable.empty()) return in.unreadable;
  const json j = json::parse(in.text, nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains("format") || !j.contains("started_at")) {
    return "not a report of this driver";
  }
  const json& share = j.value("share", json());
  if (share.is_object()) {
    const json& index = share.value("index", json());
    const json& of = share.value("of", json());
    if (!index.is_number_integer() || !of.is_number_integer() || index.get<int64_t>() < 0 ||
        index.get<int64_t>() >= of.get<int64_t>()) {
      return "its share is not \"index\" below \"of\"";
    }
    out.whole = false;
    out.index = index.get<int64_t>();
    out.of = of.get<int64_t>();
  }
  out.config = j.value("config", json::object());
  out.summary = j.value("summary", json());
  const json& outcome = j.value("outcome", json());
  if (outcome.is_object() && outcome.value("status", json()).is_number_integer()) {
    out.status = outcome["status"].get<int>();
    out.line = outcome.value("line", std::string());
  }
  return {};
}

// The first key of the bank's configuration where `a` and `b` differ, with both values; empty when none.
std::string ConfigDifference(const json& a, const json& b) {
  std::set<std::string> keys;
  for (const auto& [k, v] : a.items()) keys.insert(k);
  for (const auto& [k, v] : b.items()) keys.insert(k);
  for (const std::string& k : keys) {
    if (kPerProcessKeys.contains(k)) continue;
    const json va = a.value(k, json()), vb = b.value(k, json());
    if (va != vb) return fmt::format("{}: {} and {}", k, mysql::ShownValue(va.dump()), mysql::ShownValue(vb.dump()));
  }
  return {};
}

uint64_t Count(const json& summary, std::initializer_list<const char*> path) {
  const json* at = &summary;
  for (const char* key : path) {
    if (!at->is_object() || !at->contains(key)) return 0;
    at = &(*at)[key];
  }
  return at->is_number_unsigned() || at->is_number_integer() ? at->get<uint64_t>() : 0;
}

std::string Seconds(double s) { return fmt::format("{:.1f}s", s); }

// "a, b and c".
std::string Listed(const std::vector<std::string>& items) {
  if (items.size() <= 1) return items.empty() ? "" : items.front();
  return fmt::format("{} and {}", fmt::join(items.begin(), items.end() - 1, ", "), items.back());
}

// A run's last line without its leading verdict words, to follow the share's name.
std::string After(const std::string& line, std::string_view head) {
  return line.starts_with(head) ? line.substr(head.size()) : line;
}

}  // namespace

int WorseStatus(int a, int b) { return Rank(b) > Rank(a) ? b : a; }

namespace {

// Why the shares' counts, indexes and configurations make no whole bank; empty when they make one.
// `of` is the one count of shares, 0 when there is none.
std::vector<std::string> ShareSetProblems(const std::vector<Read>& read, int64_t& of) {
  std::vector<std::string> unproven;
  std::map<int64_t, std::vector<const Read*>> counts;
  for (const Read& r : read) counts[r.of].push_back(&r);
  of = counts.size() == 1 ? counts.begin()->first : 0;
  if (counts.size() > 1) {
    std::vector<std::string> seen;
    for (const auto& [n, rs] : counts) seen.push_back(fmt::format("{} of {}", ShareName(*rs.front()), n));
    unproven.push_back(fmt::format("the reports are of shares of different counts ({})", Listed(seen)));
  } else if (counts.size() == 1) {
    std::map<int64_t, std::vector<std::string>> byIndex;
    for (const Read& r : read) byIndex[r.index].push_back(r.name);
    std::vector<std::string> missing;
    for (int64_t i = 0; i < of; i++) {
      auto it = byIndex.find(i);
      if (it == byIndex.end()) {
        missing.push_back(fmt::format("{}/{}", i, of));
      } else if (it->second.size() > 1) {
        unproven.push_back(
            fmt::format("share {}/{} has {} reports ({})", i, of, it->second.size(), Listed(it->second)));
      }
    }
    if (!missing.empty()) {
      unproven.push_back(fmt::format("{} {} of {} {} missing", missing.size() == 1 ? "share" : "shares",
                                     Listed(missing), of, missing.size() == 1 ? "is" : "are"));
    }
  }
  for (size_t k = 1; k < read.size(); k++) {
    if (std::string diff = ConfigDifference(read[0].config, read[k].config); !diff.empty()) {
      unproven.push_back(fmt::format("{} and {} ran different configurations ({})", read[0].name, read[k].name, diff));
      break;
    }
  }
  return unproven;
}

// The shares' own verdicts and the bank's figures, summed over them.
struct Tally {
  int worst = 0;
  std::vector<std::string> failed, stopped;
  double longest = 0;
  uint64_t committed = 0, aborted = 0, indeterminate = 0, checked = 0;
  std::map<std::string, std::pair<uint64_t, double>> plugins;  // rounds, rate
};

void AddShare(const Read& r, Tally& t, std::vector<std::string>& lines) {
  if (!r.status) {
    lines.push_back(fmt::format("{} ({}): the run did not end (no outcome in its report: a process that was "
                                "killed, or a start that failed)",
                                ShareName(r), r.name));
    t.stopped.push_back(fmt::format("{} did not end its run", ShareName(r)));
    t.worst = WorseStatus(t.worst, 3);
    return;
  }
  lines.push_back(fmt::format("{} ({}): {}", ShareName(r), r.name, r.line));
  t.worst = WorseStatus(t.worst, *r.status);
  if (*r.status == 1) {
    t.failed.push_back(fmt::format("{}: {}", ShareName(r), After(r.line, "Test failed. ")));
  } else if (*r.status != 0) {
    t.stopped.push_back(fmt::format("{} ended with status {}: {}", ShareName(r), *r.status, r.line));
  }
  if (!r.summary.is_object()) return;
  t.longest = std::max(t.longest, r.summary.value("duration_seconds", 0.0));
  t.committed += Count(r.summary, {"transfers", "committed"});
  t.aborted += Count(r.summary, {"transfers", "aborted"});
  t.indeterminate += Count(r.summary, {"transfers", "indeterminate"});
  t.checked += Count(r.summary, {"reads_checked"});
  if (const json& ps = r.summary.value("plugins", json()); ps.is_object()) {
    for (const auto& [name, p] : ps.items()) {
      t.plugins[name].first += Count(p, {"rounds"});
      t.plugins[name].second += p.value("rate", 0.0);
    }
  }
}

void SummaryLines(const Tally& t, size_t reports, int64_t of, std::vector<std::string>& lines) {
  lines.push_back(fmt::format("Summary: {} {} of a bank split {} way{}, the longest ran {}", reports,
                              reports == 1 ? "report" : "reports", of, of == 1 ? "" : "s", Seconds(t.longest)));
  for (const auto& [name, figures] : t.plugins) {
    lines.push_back(fmt::format("Summary {}: rounds {}, {:.2f}/s", name, figures.first, figures.second));
  }
  lines.push_back(fmt::format("Summary transfers: committed {}, aborted {}, indeterminate {}; full reads checked {}",
                              t.committed, t.aborted, t.indeterminate, t.checked));
}

// The verdict line and the last line, from the worst status.
void Verdict(const Tally& t, const std::vector<Read>& read, int64_t of, const std::vector<std::string>& notProven,
             MergedVerdict& out) {
  out.status = t.worst;
  if (t.worst == 1) {
    out.last = "Test failed. " + fmt::format("{}", fmt::join(t.failed, "; "));
    if (!notProven.empty()) out.last += fmt::format(" (and {})", fmt::join(notProven, "; "));
    std::vector<std::string> names;
    for (const Read& r : read) {
      if (r.status == 1) names.push_back(ShareName(r));
    }
    out.lines.push_back(fmt::format("Verdict: inconsistency found by {}", Listed(names)));
  } else if (t.worst == 0) {
    out.last = fmt::format("Test passed: every share of the {} passed, no inconsistency found.",
                           of == 1 ? std::string("bank") : fmt::format("{} shares", of));
    out.lines.push_back("Verdict: no inconsistency found by any share");
  } else {
    out.last = fmt::format("Test stopped ({}), no inconsistency found.", fmt::join(notProven, "; "));
    out.lines.push_back(fmt::format("Verdict: nothing proven for the whole bank: {}", fmt::join(notProven, "; ")));
  }
}

}  // namespace

MergedVerdict MergeReports(const std::vector<ShareReportText>& reports) {
  MergedVerdict out;
  std::vector<Read> read;
  std::vector<std::string> unproven;  // why the reports make no whole bank
  for (const ShareReportText& in : reports) {
    Read r;
    if (std::string why = Parse(in, r); !why.empty()) {
      unproven.push_back(fmt::format("{} is no report ({})", in.name, why));
      out.lines.push_back(fmt::format("{}: {}", in.name, why));
      continue;
    }
    read.push_back(std::move(r));
  }
  if (reports.empty()) unproven.emplace_back("no report was given");
  int64_t of = 0;
  for (std::string& why : ShareSetProblems(read, of)) unproven.push_back(std::move(why));

  std::sort(read.begin(), read.end(), [](const Read& a, const Read& b) { return a.index < b.index; });
  Tally t;
  for (const Read& r : read) AddShare(r, t, out.lines);
  if (!unproven.empty()) t.worst = WorseStatus(t.worst, 3);
  SummaryLines(t, read.size(), of, out.lines);

  std::vector<std::string> notProven = unproven;
  notProven.insert(notProven.end(), t.stopped.begin(), t.stopped.end());
  Verdict(t, read, of, notProven, out);
  return out;
}

ShareReportText ReadShareReport(const std::string& path) {
  ShareReportText out{.name = mysql::ShownValue(path), .text = {}};
  const auto reason = [](int err) { return std::error_code(err, std::generic_category()).message(); };
  // Non-blocking, so that a FIFO cannot hold the merge.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    out.unreadable = reason(errno);
    return out;
  }
  struct stat st {};
  constexpr off_t kLimit = off_t{1} << 30;
  if (::fstat(fd, &st) != 0) {
    out.unreadable = reason(errno);
  } else if (!S_ISREG(st.st_mode)) {
    out.unreadable = "not a regular file";
  } else if (st.st_size > kLimit) {
    out.unreadable = "larger than 1 GiB";
  } else {
    out.text.resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (done < out.text.size()) {
      const ssize_t n = ::read(fd, out.text.data() + done, out.text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        out.unreadable = n < 0 ? reason(errno) : "cut short while read";
        break;
      }
      done += static_cast<size_t>(n);
    }
  }
  ::close(fd);
  if (!out.unreadable.empty()) out.text.clear();
  return out;
}

}  // namespace transfer
