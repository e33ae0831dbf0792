// Test helpers: a dbsim server run in-process on free loopback ports, and a small blocking client
// over MariaDB Connector/C.
//
// A TestServer is started and stopped by one test thread. A Client belongs to one thread.
#pragma once

#include <mysql.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/dbsim/options.h"
#include "tools/dbsim/server.h"

namespace dbsim::test {

struct QueryResult {
  unsigned err = 0;  // MySQL error number, 0 on success
  std::string msg;
  std::vector<std::string> columns;
  std::vector<std::vector<std::optional<std::string>>> rows;
  uint64_t affected = 0;
  bool ok() const { return err == 0; }
  // The first cell as a number; -1 when there is none.
  int64_t Int(size_t row = 0, size_t col = 0) const;
};

class Client {
 public:
  // Null (with the error in *err) when the connection is refused.
  static std::unique_ptr<Client> Connect(int port, const std::string& user = "root",
                                         const std::string& password = "",
                                         QueryResult* err = nullptr);
  ~Client();
  QueryResult Q(std::string_view sql);
  // Runs and fails the current test when the statement fails.
  QueryResult Must(std::string_view sql);
  MYSQL* raw() { return db_; }

 private:
  explicit Client(MYSQL* db) : db_(db) {}
  MYSQL* db_;
};

// Options for a test server: every port 0 (free), short waits.
Options TestOptions(bool replica = false, bool downstream = false);

class TestServer {
 public:
  explicit TestServer(Options o);
  ~TestServer();
  int port() const { return server_.Port(Role::kPrimary); }
  int replica_port() const { return server_.Port(Role::kReplica); }
  int downstream_port() const { return server_.Port(Role::kDownstream); }
  std::unique_ptr<Client> Connect() { return Client::Connect(port()); }
  // Server::CrashPrimary: returns once the primary serves again.
  void CrashPrimary() { server_.CrashPrimary(); }

 private:
  Server server_;
};

// The account table statements of data preparation, with `n` rows of `balance` each.
void PrepareAccounts(Client& c, int n, int balance, const std::string& table = "accounts");

}  // namespace dbsim::test
