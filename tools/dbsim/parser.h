// Parses one statement text into a sql::Parsed value. Keywords are case-insensitive; comments may
// stand anywhere and those before the first keyword are kept for the routing hint.
//
// Stateless; safe from any thread. Unknown or malformed statements give error 1064.
#pragma once

#include <string_view>

#include "pkg/errors/errors.h"
#include "tools/dbsim/statement.h"

namespace dbsim::sql {

errors::Result<Parsed> Parse(std::string_view text);

}  // namespace dbsim::sql
