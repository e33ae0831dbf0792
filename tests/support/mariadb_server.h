// The MariaDB server the integration cases run against: the fixture's (TRANSFER_TEST_MARIADB_DIR)
// or, when the program runs by hand, one it starts for itself with scripts/mariadb.sh.
//
// Set up once before the first case; read-only afterwards.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/context/context.h"
#include "pkg/mysql/pool.h"

namespace testsupport {

// The folder of the running server.
const std::string& ServerDir();
// Its DSN, as scripts/mariadb.sh wrote it.
const std::string& ServerDSN();
// The DSN with one part replaced: the password, or the address part ("tcp(...)").
std::string DSNWithPassword(const std::string& password);
std::string DSNWithAddress(const std::string& address);
// The server's unix socket.
std::string ServerSocket();
// Root over that socket: for what the test user may not do (server settings, changes made behind
// the driver's back), as an administrator or another application would.
std::string RootDSN();

// A case with a pool on the server and a table name of its own, "<prefix>_<case>_<pid>", dropped
// before and after the case; given its columns, SetUp creates it.
class CaseWithTable : public ::testing::Test {
 protected:
  explicit CaseWithTable(std::string_view prefix, std::string_view columns = {})
      : prefix_(prefix), columns_(columns) {}
  void SetUp() override;
  void TearDown() override;
  void Must(errors::Result<mysql::ExecResult> r) { ASSERT_TRUE(r.has_value()) << r.error().Message(); }
  // The server's id of the session behind `e`.
  uint64_t ConnectionID(mysql::Executor& e);

  context::Context ctx;
  std::shared_ptr<mysql::Pool> pool;
  std::string table;

 private:
  std::string prefix_, columns_;
};

}  // namespace testsupport
