// Splits one statement text into tokens: identifiers (plain or `quoted`), unsigned integers,
// string literals with MySQL's escapes, punctuation, and comments (kept, since the routing hint
// lives in one).
//
// Stateless; safe from any thread. Never reads past the input; a broken literal or comment is an
// error, not a crash.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"

namespace dbsim::sql {

enum class Tok { kIdent, kQuotedIdent, kInt, kString, kPunct, kComment };

struct Token {
  Tok kind;
  std::string text;  // identifier, digits, unescaped string, punctuation or comment body
};

errors::Result<std::vector<Token>> Lex(std::string_view sql);

}  // namespace dbsim::sql
