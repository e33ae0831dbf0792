// One integer from a server the test started: for cases that look at the tables around a run. Only
// for test programs that link the client library (tr_mysql).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "pkg/context/context.h"
#include "pkg/mysql/pool.h"

namespace e2e {

// Root over a server's private socket (root has no account over TCP on the test beds): for what
// the test user has no right to, such as server settings and a backup's locks.
inline std::string RootDSN(const std::string& socket) { return "root@unix(" + socket + ")/test"; }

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
