#include "tests/e2e/support/output.h"

#include <fstream>
#include <regex>
#include <sstream>

namespace e2e {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string FirstLine(const std::string& s) { return s.substr(0, s.find('\n')); }

std::string LastLine(const std::string& s) {
  std::string out = s;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out.substr(out.rfind('\n') + 1);
}

std::string Tail(const std::string& s, size_t n) { return s.size() > n ? s.substr(s.size() - n) : s; }

int Count(const std::string& text, const std::string& needle) {
  int n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) n++;
  return n;
}

std::map<std::string, int> NonZeroRates(const std::string& err) {
  std::map<std::string, int> out;
  const std::regex line(R"(\tTPS ([a-z_]+): ([0-9.]+)\n)");
  for (auto it = std::sregex_iterator(err.begin(), err.end(), line); it != std::sregex_iterator(); ++it) {
    if (std::stod((*it)[2]) > 0) out[(*it)[1]]++;
  }
  return out;
}

std::string Grep(const std::string& log, const std::string& needle) {
  std::string out;
  size_t at = 0;
  while (at < log.size()) {
    size_t end = log.find('\n', at);
    if (end == std::string::npos) end = log.size();
    if (log.substr(at, end - at).find(needle) != std::string::npos) out += log.substr(at, end - at + 1);
    at = end + 1;
  }
  return out;
}

}  // namespace e2e
