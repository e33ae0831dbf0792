// One full read of the accounts table through the driver's own reader, as a process of its own, so
// that it can be timed from outside beside the mariadb client doing the same SELECT.
//
//   MYSQL_TRANSFER_DSN='user:password@tcp(127.0.0.1:3306)/test' read_accounts [table]
//
// The DSN comes from the environment so the password stays off the command line. Prints the number
// of rows and their total balance, which also keeps the read from being optimised away.
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "pkg/context/context.h"
#include "pkg/mysql/pool.h"
#include "pkg/transfer/txn/read.h"

int main(int argc, char** argv) {
  const char* dsn = std::getenv("MYSQL_TRANSFER_DSN");
  if (dsn == nullptr || *dsn == '\0') {
    std::cerr << "read_accounts: set MYSQL_TRANSFER_DSN\n";
    return 2;
  }
  const std::string table = argc > 1 ? argv[1] : "accounts";

  auto db = mysql::Pool::Open(dsn);
  if (!db) {
    std::cerr << "read_accounts: " << db.error().Message() << '\n';
    return 1;
  }
  const context::Context ctx = context::Context::Background();
  auto conn = (*db)->Get(ctx);
  if (!conn) {
    std::cerr << "read_accounts: " << conn.error().Message() << '\n';
    return 1;
  }
  auto accounts = transfer::ReadAccounts(ctx, *conn, {.tables = {table}});
  if (!accounts) {
    std::cerr << "read_accounts: " << accounts.error().Message() << '\n';
    return 1;
  }
  int64_t total = 0;
  for (const transfer::Account& a : *accounts) total += a.Balance;
  std::cout << accounts->size() << " rows, total " << total << '\n';
  return 0;
}
