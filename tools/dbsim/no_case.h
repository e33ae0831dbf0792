// Comparison of SQL words, which are case-insensitive; shared by the parser and the storage layer
// (column names) so that the engine need not depend on the parser.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace dbsim::sql {

// True when the two words are equal ignoring ASCII case.
inline bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The word in upper case (ASCII), as information_schema names its tables and columns.
inline std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace dbsim::sql
