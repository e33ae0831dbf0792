// One integer from a server the test started: for cases that look at the tables around a run. Only
// for test programs that link the client library (tr_mysql).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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

// The data of the branches XA RECOVER lists (`driverOnly`: the driver's own, whose XIDs begin
// "XID_"), or why they could not be read.
inline errors::Result<std::vector<std::string>> PreparedBranches(const std::string& dsn, bool driverOnly = false) {
  auto pool = mysql::Pool::Open(dsn);
  if (!pool) return errors::Fail(pool.error());
  auto rows = (*pool)->Query(context::Context(), "XA RECOVER");
  if (!rows) return errors::Fail(rows.error());
  std::vector<std::string> branches;
  while (rows->Next()) {
    int64_t format = 0, g = 0, b = 0;
    std::string data;
    if (auto err = rows->Scan(format, g, b, data)) return errors::Fail(err);
    if (!driverOnly || data.starts_with("XID_")) branches.push_back(data);
  }
  if (auto err = rows->Err()) return errors::Fail(err);
  return branches;
}

// How many; -1 when they could not be read.
inline int64_t CountPreparedBranches(const std::string& dsn, bool driverOnly = false) {
  auto branches = PreparedBranches(dsn, driverOnly);
  return branches ? static_cast<int64_t>(branches->size()) : -1;
}

}  // namespace e2e
