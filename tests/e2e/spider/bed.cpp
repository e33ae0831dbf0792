#include "tests/e2e/spider/bed.h"

#include <regex>
#include <sstream>

namespace spider {

Bed::Bed(const std::string& internalXa, const std::string& snapshotIsolation)
    : ScriptServer(TRANSFER_SPIDER_SH, "transfer-e2e-spider",
                   {std::to_string(kBackends), "--internal-xa", internalXa, "--snapshot-isolation",
                    snapshotIsolation}) {}

std::string Bed::ConfigLines() const {
  std::istringstream lines(Script("config").out);
  std::string out;
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("#")) out += line + "\n";
  }
  return out;
}

std::string Bed::SuffixLine() const {
  std::istringstream lines(ConfigLines());
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("create_table_suffix = ")) return line + "\n";
  }
  return "";
}

Sums ParseSums(const std::string& out) {
  static const std::regex backend(R"(^backend=(\d+) rows=(\d+) balance=(\d+) version=(\d+) prepared=(\d+)$)");
  static const std::regex branch(R"(^  xa backend=(\d+) id=(.+) front=(.+)$)");
  Sums sums;
  std::istringstream lines(out);
  for (std::string l; std::getline(lines, l);) {
    std::smatch m;
    if (std::regex_match(l, m, backend)) {
      BackendSums& b = sums.backends[std::stoi(m[1])];
      b = {std::stoll(m[2]), std::stoll(m[3]), std::stoll(m[4]), std::stoll(m[5])};
      sums.balance += b.balance;
      sums.version += b.version;
    } else if (std::regex_match(l, m, branch)) {
      sums.branches.push_back({std::stoi(m[1]), m[2], m[3]});
    }
  }
  sums.read = sums.backends.size() == static_cast<size_t>(kBackends);
  return sums;
}

std::string VerdictLine(const std::string& err) {
  static const std::regex verdict(R"(^\S+ Test (passed|failed|stopped).*$)");
  std::istringstream lines(err);
  std::string found;
  for (std::string l; std::getline(lines, l);) {
    if (std::regex_match(l, verdict)) found = l;
  }
  return found;
}

std::string ShardPrefix(int backend) {
  return "shard " + std::to_string(backend) + " (127.0.0." + std::to_string(backend + 1) + ":";
}

}  // namespace spider
