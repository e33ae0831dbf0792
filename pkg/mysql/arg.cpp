#include "pkg/mysql/arg.h"

#include <fmt/format.h>

namespace mysql {

void EscapeText(std::string& out, std::string_view in, bool noBackslashEscapes) {
  out.reserve(out.size() + in.size() + 8);
  for (char c : in) {
    if (noBackslashEscapes) {
      if (c == '\'') out += '\'';
      out += c;
      continue;
    }
    switch (c) {
      case '\0': out += "\\0"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\\': out += "\\\\"; break;
      case '\'': out += "\\'"; break;
      case '"': out += "\\\""; break;
      case '\x1a': out += "\\Z"; break;
      default: out += c;
    }
  }
}

namespace {

void AppendArg(std::string& out, const Arg& a, const Escaper& escape) {
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::monostate>) {
          out += "NULL";
        } else if constexpr (std::is_same_v<V, std::string>) {
          out += '\'';
          escape(out, v);
          out += '\'';
        } else {
          fmt::format_to(std::back_inserter(out), "{}", v);
        }
      },
      a.value());
}

// Length of the quoted part that starts at query[i] (a quote character), up to and including the
// closing quote, or to the end when it is not closed. A doubled quote stays inside; a backslash
// escapes the next character in texts unless noBackslashEscapes (never in `names`).
size_t QuotedLength(std::string_view q, size_t i, bool backslashEscapes) {
  const char quote = q[i];
  size_t j = i + 1;
  while (j < q.size()) {
    if (backslashEscapes && q[j] == '\\') {
      j += 2;
      continue;
    }
    if (q[j] == quote) {
      if (j + 1 < q.size() && q[j + 1] == quote) {
        j += 2;
        continue;
      }
      return j + 1 - i;
    }
    ++j;
  }
  return q.size() - i;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

errors::Result<std::string> Bind(std::string_view query, std::span<const Arg> args,
                                 const Escaper& escape, bool noBackslashEscapes) {
  std::string out;
  out.reserve(query.size() + args.size() * 8);
  size_t used = 0, placeholders = 0;
  size_t i = 0;
  while (i < query.size()) {
    const char c = query[i];
    size_t skip = 0;  // length of a part copied as it is
    if (c == '\'' || c == '"') {
      skip = QuotedLength(query, i, !noBackslashEscapes);
    } else if (c == '`') {
      skip = QuotedLength(query, i, false);
    } else if (c == '#' ||
               (c == '-' && i + 1 < query.size() && query[i + 1] == '-' &&
                (i + 2 == query.size() || IsSpace(query[i + 2])))) {
      const size_t nl = query.find('\n', i);
      skip = (nl == std::string_view::npos ? query.size() : nl) - i;
    } else if (c == '/' && i + 1 < query.size() && query[i + 1] == '*') {
      const size_t end = query.find("*/", i + 2);
      skip = (end == std::string_view::npos ? query.size() : end + 2) - i;
    } else if (c == '?') {
      ++placeholders;
      if (used < args.size()) AppendArg(out, args[used++], escape);
      ++i;
      continue;
    }
    if (skip == 0) {
      // A run of plain text up to the next character that may start one of the parts above; a
      // statement of a million rows must not be copied a byte at a time.
      const size_t next = query.find_first_of("'\"`#-/?", i + 1);
      skip = (next == std::string_view::npos ? query.size() : next) - i;
    }
    out.append(query.substr(i, skip));
    i += skip;
  }
  if (placeholders != args.size()) {
    return errors::Fail(
        errors::Errorf("sql: expected {} arguments, got {}", placeholders, args.size()));
  }
  return out;
}

errors::Result<std::string> Bind(std::string_view query, std::span<const Arg> args) {
  return Bind(query, args, [](std::string& out, std::string_view in) { EscapeText(out, in); });
}

}  // namespace mysql
