// Server sessions over MariaDB Connector/C: blocking calls, results stored in memory
// (mysql_store_result) so that a Rows never holds the connection.
//
// A statement blocked in the server is interrupted on cancellation by shutting the socket down
// from the cancelling thread; the session is then discarded. The dialer is thread-safe; each
// session is used by one thread at a time.
#pragma once

#include <memory>

#include "pkg/mysql/conn.h"
#include "pkg/mysql/dsn.h"

namespace mysql {

// Sessions talk utf8mb4, never reconnect behind the caller's back, refuse LOCAL INFILE requests
// from the server, and fail rather than run in plain text when the DSN asks for TLS.
std::unique_ptr<Dialer> NewMariaDialer(DSN dsn);

}  // namespace mysql
