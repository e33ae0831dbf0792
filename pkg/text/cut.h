// Long texts cut for a person to read: a value of megabytes (a file pasted into a configuration
// key) repeated whole would bury the rest of an echo or an error.
//
// Pure; thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace text {

// `s` when it has at most `limit` bytes; else its first `limit` bytes, backed off to the start of
// a UTF-8 character, then "... (<n> bytes in all)".
inline std::string Cut(std::string_view s, size_t limit) {
  if (s.size() <= limit) return std::string(s);
  size_t end = limit;
  // A continuation byte (10xxxxxx) is the middle of a character.
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) end--;
  std::string out(s.substr(0, end));
  out += "... (";
  out += std::to_string(s.size());
  out += " bytes in all)";
  return out;
}

}  // namespace text
