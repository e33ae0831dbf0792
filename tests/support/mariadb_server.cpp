#include "tests/support/mariadb_server.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <unistd.h>

namespace testsupport {
namespace {

struct State {
  std::string dir;
  std::string dsn;
  bool own = false;
};

State& S() {
  static State s;
  return s;
}

std::string ReadFirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// Runs a command; its standard output, or nullopt when it failed.
bool Run(const std::string& cmd, std::string* out = nullptr) {
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return false;
  char buf[4096];
  std::string text;
  while (size_t n = fread(buf, 1, sizeof buf, p)) text.append(buf, n);
  const int rc = pclose(p);
  if (out) *out = text;
  return rc == 0;
}

class ServerEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    State& s = S();
    if (const char* dir = std::getenv("TRANSFER_TEST_MARIADB_DIR"); dir && *dir) {
      s.dir = dir;
    } else {
      char tmpl[] = "/tmp/mysql-it.XXXXXX";
      ASSERT_NE(mkdtemp(tmpl), nullptr);
      s.dir = std::string(tmpl) + "/server";
      s.own = true;
      ASSERT_TRUE(Run(std::string("'") + TRANSFER_MARIADB_SH + "' start '" + s.dir + "'"))
          << "could not start a MariaDB server in " << s.dir;
    }
    s.dsn = ReadFirstLine(s.dir + "/dsn");
    ASSERT_FALSE(s.dsn.empty()) << "no DSN in " << s.dir << "/dsn";
  }
  void TearDown() override {
    State& s = S();
    if (s.own) {
      Run(std::string("'") + TRANSFER_MARIADB_SH + "' stop '" + s.dir + "'");
      Run("rmdir '" + s.dir.substr(0, s.dir.rfind('/')) + "'");
    }
  }
};

[[maybe_unused]] ::testing::Environment* const kEnv =
    ::testing::AddGlobalTestEnvironment(new ServerEnvironment);

}  // namespace

const std::string& ServerDir() { return S().dir; }
const std::string& ServerDSN() { return S().dsn; }

std::string DSNWithPassword(const std::string& password) {
  const std::string& d = S().dsn;
  const size_t colon = d.find(':'), at = d.rfind("@tcp(");
  return d.substr(0, colon + 1) + password + d.substr(at);
}

std::string DSNWithAddress(const std::string& address) {
  const std::string& d = S().dsn;
  const size_t at = d.rfind("@tcp("), close = d.rfind(')');
  return d.substr(0, at + 1) + address + d.substr(close + 1);
}

std::string ServerSocket() {
  std::string out;
  Run(std::string("'") + TRANSFER_MARIADB_SH + "' socket '" + S().dir + "'", &out);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

std::string RootDSN() { return "root@unix(" + ServerSocket() + ")/test"; }

void CaseWithTable::SetUp() {
  auto p = mysql::Pool::Open(ServerDSN());
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  pool = *p;
  table = fmt::format("{}_{}_{}", prefix_, ::testing::UnitTest::GetInstance()->current_test_info()->name(),
                      getpid());
  Must(pool->Exec(ctx, fmt::format("DROP TABLE IF EXISTS {}", table)));
  if (!columns_.empty()) Must(pool->Exec(ctx, fmt::format("CREATE TABLE {} ({})", table, columns_)));
}

void CaseWithTable::TearDown() {
  if (pool) (void)pool->Exec(ctx, fmt::format("DROP TABLE IF EXISTS {}", table));
}

uint64_t CaseWithTable::ConnectionID(mysql::Executor& e) {
  uint64_t id = 0;
  auto err = e.QueryRow(ctx, "SELECT CONNECTION_ID()").Scan(id);
  EXPECT_FALSE(err) << err.Message();
  return id;
}

}  // namespace testsupport
