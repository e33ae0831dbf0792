// Server sessions over MariaDB Connector/C, with blocking calls. A Query result is read whole
// (mysql_store_result), so its Rows holds no connection; a Stream reads rows off the socket as the
// visitor takes them (mysql_use_result) and reads what it left before the next statement.
//
// A statement blocked in the server is interrupted on cancellation by shutting the socket down
// from the cancelling thread; the session is then discarded. The dialer is thread-safe; each
// session is used by one thread at a time.
#pragma once

#include <memory>

#include "pkg/mysql/conn.h"
#include "pkg/mysql/dsn.h"

namespace mysql {

// Sessions talk the DSN's character set and collation (utf8mb4 unless it names others), never
// reconnect behind the caller's back, refuse LOCAL INFILE requests from the server, and fail rather
// than run in plain text when the DSN asks for TLS.
std::unique_ptr<Dialer> NewMariaDialer(DSN dsn);

}  // namespace mysql
