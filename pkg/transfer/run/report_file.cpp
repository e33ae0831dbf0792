#include "pkg/transfer/run/report_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pkg/mysql/dsn.h"

namespace transfer {

namespace {

// Keys in the order written: people read the file too.
using json = nlohmann::ordered_json;

json Failures(const FailureCounts& n) {
  json out = json::object();
  for (size_t i = 0; i < kFailureClasses; i++) {
    if (n[i] > 0) out[std::string(ClassName(static_cast<FailureClass>(i)))] = n[i];
  }
  return out;
}

json Latency(const std::optional<LatencyStats>& s) {
  if (!s) return nullptr;
  return json{{"p50", s->p50}, {"p95", s->p95}, {"p99", s->p99}, {"max", s->max}};
}

json Plugin(const PluginFigures& p) {
  json out{{"rounds", p.rounds}, {"rate", p.rate}, {"latency_ms", Latency(p.latency)},
           {"failures", Failures(p.failures)}, {"refused", p.refused}};
  if (p.holds > 0) {
    out["transfers_held"] = {{"times", p.holds},
                             {"seconds", std::chrono::duration<double>(p.held).count()},
                             {"longest_seconds", std::chrono::duration<double>(p.longestHold).count()}};
  }
  return out;
}

json Shards(const std::vector<ShardState>& states) {
  json out = json::array();
  for (const ShardState& st : states) {
    json branches = json::array();
    for (const ShardBranchState& b : st.branches) {
      branches.push_back({{"id", b.id}, {"own", b.own}, {"front", b.front.status}, {"decision", DecisionWords(b.front)}});
    }
    json one{{"number", st.number}, {"server", st.name}};
    if (st.rows) {
      one["rows"] = *st.rows;
      one["balance"] = *st.balance;
      one["versions"] = *st.versions;
    }
    if (!st.error.empty()) one["error"] = st.error;
    one["prepared"] = std::move(branches);
    out.push_back(std::move(one));
  }
  return out;
}

json Summary(const RunSummary& s) {
  json plugins = json::object();
  for (const auto& [name, p] : s.plugins) plugins[name] = Plugin(p);
  return json{{"duration_seconds", std::chrono::duration<double>(s.duration).count()},
              {"stopped_by", std::string(StopReasonName(s.stoppedBy))},
              {"inconsistency", s.inconsistency},
              {"verdict", s.verdict},
              {"plugins", std::move(plugins)},
              {"transfers", {{"committed", s.committed}, {"aborted", s.aborted}, {"indeterminate", s.indeterminate}}},
              {"reads_checked", s.readsChecked},
              {"prepared_branches_left", s.preparedLeft},
              {"shards", Shards(s.shards)}};
}

json DiagnosisJson(const Diagnosis& d) {
  json findings = json::array();
  for (const Finding& f : d.findings) {
    findings.push_back(
        {{"account", f.account}, {"kind", f.kind}, {"transfer", f.transfer}, {"sentence", f.sentence}});
  }
  return json{{"headline", d.headline}, {"lines", d.lines}, {"findings", std::move(findings)}};
}

std::string Reason(int err) { return std::error_code(err, std::generic_category()).message(); }

}  // namespace

std::string ReportJson(const ReportHeader& header, const std::vector<Period>& series, const RunSummary* summary,
                       const Diagnosis* diagnosis, const ReportOutcome* outcome) {
  json periods = json::array();
  for (const Period& p : series) {
    json plugins = json::object();
    for (const auto& [name, figures] : p.plugins) plugins[name] = Plugin(figures);
    periods.push_back({{"start", p.start}, {"end", p.end}, {"plugins", std::move(plugins)}});
  }
  json config = json::parse(header.configJson, nullptr, false);
  json out = {{"format", 1},
              {"started_at", header.startedAt},
              {"period_seconds", header.periodSeconds},
              {"share", header.share.Whole() ? json(nullptr)
                                             : json{{"index", header.share.index}, {"of", header.share.count}}},
              {"config", config.is_discarded() ? json::object() : std::move(config)},
              {"series", std::move(periods)},
              {"summary", summary ? Summary(*summary) : json(nullptr)},
              {"diagnosis", diagnosis ? DiagnosisJson(*diagnosis) : json(nullptr)},
              {"outcome", outcome ? json{{"status", outcome->status}, {"line", outcome->line}} : json(nullptr)}};
  // Texts from the server (a diagnosis quotes them) may hold bytes that are not UTF-8.
  return out.dump(1, ' ', false, json::error_handler_t::replace) + "\n";
}

errors::Error CheckReportPath(const std::string& path) {
  const std::string shown = mysql::ShownValue(path);
  if (path.empty() || path.find('\0') != std::string::npos) {
    return errors::Errorf("report_file {:?}: not a path", shown);
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};  // made by the first write
    return errors::Errorf("report_file {}: {}", shown, Reason(errno));
  }
  // The report replaces the file whole: a device node (/dev/null, for every process of the
  // machine) or a link would become a regular file.
  if (S_ISLNK(st.st_mode)) {
    return errors::Errorf("report_file {}: a symbolic link; name the file itself, the report replaces what is there",
                          shown);
  }
  if (!S_ISREG(st.st_mode)) {
    return errors::Errorf("report_file {}: not a regular file; the report replaces what is there, so only a regular "
                          "file or a new name is taken",
                          shown);
  }
  return {};
}

namespace {

// How every report begins (ReportJson: an object whose first key is "format", then "started_at"),
// whatever its format number.
bool LooksLikeReport(std::string_view head) {
  constexpr std::string_view kOpen = "{\n \"format\": ", kNext = ",\n \"started_at\": \"";
  if (!head.starts_with(kOpen)) return false;
  size_t i = kOpen.size();
  const size_t digits = i;
  while (i < head.size() && head[i] >= '0' && head[i] <= '9') i++;
  return i > digits && head.substr(i).starts_with(kNext);
}

}  // namespace

errors::Error CheckReportTarget(const std::string& path, const std::string& configPath) {
  if (errors::Error err = CheckReportPath(path)) return err;
  const std::string shown = mysql::ShownValue(path);
  struct stat target {};
  if (::stat(path.c_str(), &target) != 0) return {};  // a new file (CheckReportPath saw what else it could be)
  if (struct stat conf {}; !configPath.empty() && ::stat(configPath.c_str(), &conf) == 0 &&
                           conf.st_dev == target.st_dev && conf.st_ino == target.st_ino) {
    return errors::Errorf("report_file {}: the configuration file itself; the report would replace it, name another "
                          "file",
                          shown);
  }
  if (target.st_size == 0) return {};
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return errors::Errorf("report_file {}: {}", shown, Reason(errno));
  char head[64];
  ssize_t n;
  do {
    n = ::read(fd, head, sizeof head);
  } while (n < 0 && errno == EINTR);
  const int readErr = errno;
  ::close(fd);
  if (n < 0) return errors::Errorf("report_file {}: {}", shown, Reason(readErr));
  if (!LooksLikeReport(std::string_view(head, static_cast<size_t>(n)))) {
    // What it holds is not repeated: it may be anything, secrets included.
    return errors::Errorf("report_file {}: holds something other than a report of this driver, which the report "
                          "would replace; name a new file, an earlier report or an empty file",
                          shown);
  }
  return {};
}

namespace {

// A name beside `path` that no other process can guess, created by this call alone (O_EXCL), so
// that nobody can have placed a link or a file of their own there first. Mode 0600: the report
// is the operator's.
errors::Result<std::pair<std::string, int>> CreateTemp(const std::string& path, const std::string& shown) {
  for (int attempt = 0; attempt < 8; attempt++) {
    uint64_t random = 0;
    if (::getrandom(&random, sizeof random, 0) != sizeof random) {
      return errors::Fail(errors::Errorf("report_file {}: no random name for the temporary file: {}", shown,
                                         Reason(errno)));
    }
    std::string tmp = fmt::format("{}.tmp.{:016x}", path, random);
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) return std::pair{std::move(tmp), fd};
    if (errno != EEXIST) return errors::Fail(errors::Errorf("report_file {}: {}", shown, Reason(errno)));
  }
  return errors::Fail(errors::Errorf("report_file {}: no free name for the temporary file", shown));
}

}  // namespace

errors::Error WriteFileAtomically(const std::string& path, std::string_view text) {
  if (errors::Error err = CheckReportPath(path)) return err;
  const std::string shown = mysql::ShownValue(path);
  auto created = CreateTemp(path, shown);
  if (!created) return created.error();
  const auto& [tmp, fd] = *created;
  size_t done = 0;
  int failed = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      failed = errno;
      break;
    }
    done += static_cast<size_t>(n);
  }
  // On disk before it replaces the old report: a crash of the machine leaves one or the other.
  if (failed == 0 && ::fsync(fd) != 0) failed = errno;
  if (::close(fd) != 0 && failed == 0) failed = errno;
  if (failed == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) failed = errno;
  if (failed != 0) {
    ::unlink(tmp.c_str());
    return errors::Errorf("report_file {}: {}", shown, Reason(failed));
  }
  return {};
}

errors::Error ProbeReportWrite(const std::string& path) {
  if (errors::Error err = CheckReportPath(path)) return err;
  auto created = CreateTemp(path, mysql::ShownValue(path));
  if (!created) return created.error();
  ::close(created->second);
  ::unlink(created->first.c_str());
  return {};
}

std::string UtcNow(const Clock& clock) { return UtcText(clock.WallNow()); }

std::string UtcText(Clock::WallTime now) {
  const std::time_t secs = Clock::TimeT(now);
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return fmt::format("{}.{:03d}Z", buf, millis);
}

}  // namespace transfer
