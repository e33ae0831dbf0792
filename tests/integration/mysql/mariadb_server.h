// The MariaDB server the integration cases run against: the fixture's (TRANSFER_TEST_MARIADB_DIR)
// or, when the program runs by hand, one it starts for itself with scripts/mariadb.sh.
//
// Set up once before the first case; read-only afterwards.
#pragma once

#include <string>

namespace mysql::testing {

// The folder of the running server.
const std::string& ServerDir();
// Its DSN, as scripts/mariadb.sh wrote it.
const std::string& ServerDSN();
// The DSN with one part replaced: the password, or the address part ("tcp(...)").
std::string DSNWithPassword(const std::string& password);
std::string DSNWithAddress(const std::string& address);
// The server's unix socket.
std::string ServerSocket();

}  // namespace mysql::testing
