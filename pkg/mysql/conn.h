// One server session, and the source of new ones. These are the seams where tests put a fake
// server (tests/support/mysql/fake.h) under the real pool.
//
// A Conn is used by one thread at a time. A Dialer is called from many threads at once.
#pragma once

#include <cstdint>
#include <memory>

#include "pkg/context/context.h"
#include "pkg/errors/errors.h"
#include "pkg/mysql/executor.h"

namespace mysql {

// Statement rules every Conn keeps: an already cancelled context fails at once with the context's
// error and sends nothing; a context cancelled while the statement runs interrupts it, the call
// fails with an error that wraps context::Canceled() and the session is no longer Reusable; a
// connection failure gives an error that wraps ErrBadConn(); after either, every statement fails
// with ErrConnDone().
class Conn : public Executor {
 public:
  // May the pool hand this session out again? False after a connection failure or an
  // interruption, and while a transaction is open on it (it would leak into the next user).
  virtual bool Reusable() const = 0;
  // Before an idle session is handed out again: false when the server has closed it meanwhile.
  virtual bool Alive() = 0;
  // The server's id of this session, as CONNECTION_ID() answers there and KILL and the process
  // list name it; known from the handshake, so asking costs no round trip. Kept after a failure.
  virtual uint64_t SessionId() const = 0;
};

class Dialer {
 public:
  virtual ~Dialer() = default;
  // Opens a new session. Ends early, with the context's error, only between steps: the connect
  // itself is bounded by the connect timeout.
  virtual errors::Result<std::unique_ptr<Conn>> Dial(const context::Context& ctx) = 0;
};

}  // namespace mysql
