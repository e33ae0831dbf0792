#include "tools/dbsim/lexer.h"

#include <cctype>

#include "tools/dbsim/sql_error.h"

namespace dbsim::sql {
namespace {

bool IsIdentStart(char c) {
  return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == '$' ||
         static_cast<unsigned char>(c) >= 0x80;
}
bool IsIdentChar(char c) { return IsIdentStart(c) || std::isdigit(static_cast<unsigned char>(c)); }

errors::Error SyntaxError(std::string_view sql, size_t at, std::string_view what) {
  return SqlErrf(code::kParse, "42000",
                 "You have an error in your SQL syntax; {} near '{}'", what,
                 sql.substr(at, 40));
}

}  // namespace

errors::Result<std::vector<Token>> Lex(std::string_view sql) {
  std::vector<Token> out;
  size_t i = 0;
  const size_t n = sql.size();
  while (i < n) {
    const char c = sql[i];
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
      continue;
    }
    if (c == '/' && i + 1 < n && sql[i + 1] == '*') {
      size_t end = sql.find("*/", i + 2);
      if (end == std::string_view::npos) return errors::Fail(SyntaxError(sql, i, "unterminated comment"));
      out.push_back({Tok::kComment, std::string(sql.substr(i + 2, end - i - 2))});
      i = end + 2;
      continue;
    }
    if (c == '#' || (c == '-' && i + 2 <= n && i + 1 < n && sql[i + 1] == '-' &&
                     (i + 2 == n || std::isspace(static_cast<unsigned char>(sql[i + 2]))))) {
      size_t end = sql.find('\n', i);
      if (end == std::string_view::npos) end = n;
      out.push_back({Tok::kComment, std::string(sql.substr(i, end - i))});
      i = end;
      continue;
    }
    if (std::isdigit(static_cast<unsigned char>(c))) {
      size_t j = i;
      while (j < n && std::isdigit(static_cast<unsigned char>(sql[j]))) ++j;
      if (j < n && IsIdentChar(sql[j])) {
        // Identifiers may start with digits in MySQL; treat the whole word as one.
        while (j < n && IsIdentChar(sql[j])) ++j;
        out.push_back({Tok::kIdent, std::string(sql.substr(i, j - i))});
      } else {
        out.push_back({Tok::kInt, std::string(sql.substr(i, j - i))});
      }
      i = j;
      continue;
    }
    if (IsIdentStart(c)) {
      size_t j = i;
      while (j < n && IsIdentChar(sql[j])) ++j;
      out.push_back({Tok::kIdent, std::string(sql.substr(i, j - i))});
      i = j;
      continue;
    }
    if (c == '`') {
      std::string text;
      size_t j = i + 1;
      bool closed = false;
      while (j < n) {
        if (sql[j] == '`') {
          if (j + 1 < n && sql[j + 1] == '`') {
            text.push_back('`');
            j += 2;
            continue;
          }
          closed = true;
          ++j;
          break;
        }
        text.push_back(sql[j++]);
      }
      if (!closed) return errors::Fail(SyntaxError(sql, i, "unterminated quoted identifier"));
      out.push_back({Tok::kQuotedIdent, std::move(text)});
      i = j;
      continue;
    }
    if (c == '\'' || c == '"') {
      std::string text;
      size_t j = i + 1;
      bool closed = false;
      while (j < n) {
        const char d = sql[j];
        if (d == '\\' && j + 1 < n) {
          const char e = sql[j + 1];
          switch (e) {
            case '0': text.push_back('\0'); break;
            case 'b': text.push_back('\b'); break;
            case 'n': text.push_back('\n'); break;
            case 'r': text.push_back('\r'); break;
            case 't': text.push_back('\t'); break;
            case 'Z': text.push_back('\x1a'); break;
            case '%': text.append("\\%"); break;
            case '_': text.append("\\_"); break;
            default: text.push_back(e); break;
          }
          j += 2;
          continue;
        }
        if (d == c) {
          if (j + 1 < n && sql[j + 1] == c) {
            text.push_back(c);
            j += 2;
            continue;
          }
          closed = true;
          ++j;
          break;
        }
        text.push_back(d);
        ++j;
      }
      if (!closed) return errors::Fail(SyntaxError(sql, i, "unterminated string"));
      out.push_back({Tok::kString, std::move(text)});
      i = j;
      continue;
    }
    static constexpr std::string_view kPunct = "(),;=*.@+-<>!?:";
    if (kPunct.find(c) != std::string_view::npos) {
      out.push_back({Tok::kPunct, std::string(1, c)});
      ++i;
      continue;
    }
    return errors::Fail(SyntaxError(sql, i, "unexpected character"));
  }
  return out;
}

}  // namespace dbsim::sql
