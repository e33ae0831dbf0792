// The quoted strings of JSON and of TOML's basic strings, which share their escapes but for two
// bytes: DEL, which JSON may carry as it is and TOML may not, and the case of the hex digits of a
// \u escape, which each of our outputs has always written its own way. Bytes from 0x80 upward pass
// through untouched in both (invalid UTF-8 is not repaired: the reader's parser replaces it).
//
// Pure; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace text {

enum class StringRules {
  kJson,  // \u001b, DEL as it is
  kToml,  // \u001B, DEL as \u007F
};

// Appends `s` between double quotes: `"` and `\` escaped, \b \t \n \f \r by their letters, other
// control characters as \uXXXX.
void AppendQuoted(std::string& out, std::string_view s, StringRules rules);

inline std::string Quoted(std::string_view s, StringRules rules) {
  std::string out;
  AppendQuoted(out, s, rules);
  return out;
}

}  // namespace text
