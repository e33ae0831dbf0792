// The errors of the MySQL client: the server's own errors with their number, the client library's
// errors, and the sentinels that callers test with errors::Is (bad connection, no rows, a
// connection or transaction that is already closed).
//
// All functions are thread-safe; the sentinels are created once and shared.
#pragma once

#include <cstdint>
#include <string>

#include "pkg/errors/errors.h"

namespace mysql {

// An error the server sent, found in a chain with errors::As<mysql::ServerError>.
struct ServerError {
  uint16_t Number = 0;
  std::string SQLState;
  std::string Message;
};

// An error of the client library itself (lost connection, malformed packet, ...), never the
// server's: a server error number may coincide with a client one.
struct ClientError {
  unsigned Number = 0;
  std::string Message;
};

// "Error <number> (<sqlstate>): <message>", carrying the ServerError payload.
errors::Error NewServerError(uint16_t number, std::string sqlState, std::string message);

// "client error <number>: <message>", carrying the ClientError payload.
errors::Error NewClientError(unsigned number, std::string message);

// "driver: bad connection: <detail>" that wraps ErrBadConn() and keeps detail's payload.
errors::Error NewBadConn(const errors::Error& detail);

// The connection is unusable; the statement's outcome on the server is unknown.
const errors::Error& ErrBadConn();
// QueryRow found no row ("sql: no rows in result set").
const errors::Error& ErrNoRows();
// A connection that was closed, given back or discarded was used again.
const errors::Error& ErrConnDone();
// A transaction handle was used after Commit or Rollback.
const errors::Error& ErrTxDone();
// The pool was closed.
const errors::Error& ErrPoolClosed();
// A statement of a batch that the server never ran: one before it failed.
const errors::Error& ErrNotRun();

// In the error of a sequential DSN's dial when every node that answers is read-only (a failover or
// a switchover under way): the server's refusal of a write (1290) is its cause, but no session was
// opened and no transaction began.
struct NoWritableNode {};

}  // namespace mysql
