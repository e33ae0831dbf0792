// Reading what a run left behind: files, its log, its throughput lines.
#pragma once

#include <cstddef>
#include <map>
#include <string>

namespace e2e {

std::string ReadFile(const std::string& path);
// Up to the first newline: what a script prints as its one answer.
std::string FirstLine(const std::string& s);
// The last line, trailing newlines aside: what a run says as its verdict.
std::string LastLine(const std::string& s);
// The last n bytes of a log, for failure messages.
std::string Tail(const std::string& s, size_t n = 3000);
// How often `needle` occurs in `text`, overlaps included.
int Count(const std::string& text, const std::string& needle);
// The lines of `log` that hold `needle`, each with its newline.
std::string Grep(const std::string& log, const std::string& needle);
// Plugin name -> number of "TPS <name>: <rate>" lines whose rate was above zero.
std::map<std::string, int> NonZeroRates(const std::string& err);

}  // namespace e2e
