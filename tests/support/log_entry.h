// Reads log entries back for tests: splits an entry line into its parts and decodes the flat JSON
// object of its fields, so that tests check what a reader of the log would see. Pure functions;
// safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testsupport {

// One member of the fields object: its key and, for a string, the decoded text; for anything
// else, the raw JSON text (numbers).
struct Member {
  std::string key;
  std::string value;
  bool isString = false;
  bool operator==(const Member&) const = default;
};

struct Entry {
  std::string time, level, caller, message;
  std::optional<std::vector<Member>> fields;  // nothing when the line has no fields part
  std::vector<std::string> traceLines;         // the lines after the entry line
};

// Decodes one JSON string starting at s[pos] == '"'; advances pos past it.
inline std::optional<std::string> ParseJsonString(std::string_view s, size_t& pos) {
  if (pos >= s.size() || s[pos] != '"') return std::nullopt;
  std::string out;
  for (++pos; pos < s.size(); ++pos) {
    unsigned char c = s[pos];
    if (c == '"') {
      ++pos;
      return out;
    }
    if (c < 0x20) return std::nullopt;  // raw control characters are not allowed in JSON
    if (c != '\\') {
      out += static_cast<char>(c);
      continue;
    }
    if (++pos >= s.size()) return std::nullopt;
    switch (s[pos]) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'u': {
        if (pos + 4 >= s.size()) return std::nullopt;
        unsigned v = std::stoul(std::string(s.substr(pos + 1, 4)), nullptr, 16);
        if (v >= 0x80) return std::nullopt;  // the logger only escapes control characters
        out += static_cast<char>(v);
        pos += 4;
        break;
      }
      default: return std::nullopt;
    }
  }
  return std::nullopt;
}

// Parses {"k": v, ...} with exactly the separators the logger writes.
inline std::optional<std::vector<Member>> ParseFields(std::string_view s) {
  std::vector<Member> out;
  size_t pos = 0;
  if (s.empty() || s[pos++] != '{') return std::nullopt;
  if (s.substr(pos) == "}") return out;
  while (true) {
    Member m;
    auto key = ParseJsonString(s, pos);
    if (!key || s.substr(pos, 2) != ": ") return std::nullopt;
    m.key = *key;
    pos += 2;
    if (pos < s.size() && s[pos] == '"') {
      auto v = ParseJsonString(s, pos);
      if (!v) return std::nullopt;
      m.value = *v;
      m.isString = true;
    } else {
      size_t end = s.find_first_of(",}", pos);
      if (end == std::string_view::npos || end == pos) return std::nullopt;
      m.value = std::string(s.substr(pos, end - pos));
      pos = end;
    }
    out.push_back(std::move(m));
    if (s.substr(pos, 2) == ", ") {
      pos += 2;
      continue;
    }
    if (s.substr(pos) == "}") return out;
    return std::nullopt;
  }
}

inline std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t end = s.find(sep, start);
    parts.emplace_back(s.substr(start, end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

// Parses one whole entry (with its trailing newline and any trace lines).
inline std::optional<Entry> ParseEntry(std::string_view text) {
  if (!text.ends_with('\n')) return std::nullopt;
  auto lines = Split(text.substr(0, text.size() - 1), '\n');
  auto parts = Split(lines[0], '\t');
  if (parts.size() != 4 && parts.size() != 5) return std::nullopt;
  Entry e{parts[0], parts[1], parts[2], parts[3], std::nullopt, {}};
  if (parts.size() == 5) {
    e.fields = ParseFields(parts[4]);
    if (!e.fields) return std::nullopt;
  }
  e.traceLines.assign(lines.begin() + 1, lines.end());
  return e;
}

// The value of field `key`, if the entry has it.
inline std::optional<std::string> FieldOf(const Entry& e, std::string_view key) {
  if (!e.fields) return std::nullopt;
  for (const auto& m : *e.fields) {
    if (m.key == key) return m.value;
  }
  return std::nullopt;
}

}  // namespace testsupport
