// One integer from a server the test started: for cases that look at the tables around a run. Only
// for test programs that link the client library (tr_mysql).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "pkg/context/context.h"
#include "pkg/mysql/pool.h"

namespace e2e {

// The first column of the first row, or nothing when the server cannot be reached or refuses. A DSN
// without parameters gets a 2 s connect timeout, so that a server that is down answers quickly.
inline std::optional<int64_t> QueryInt(const std::string& dsn, const std::string& query) {
  auto pool = mysql::Pool::Open(dsn + (dsn.find('?') == std::string::npos ? "?timeout=2s" : ""));
  if (!pool) return std::nullopt;
  int64_t v = 0;
  errors::Error err = (*pool)->QueryRow(context::Context(), query).Scan(v);
  (*pool)->Close();
  if (err) return std::nullopt;
  return v;
}

}  // namespace e2e
