// One server session, and the source of new ones. These are the seams where tests put a fake
// server (tests/support/mysql/fake.h) under the real pool.
//
// A Conn is used by one thread at a time. A Dialer is called from many threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/context/context.h"
#include "pkg/errors/errors.h"
#include "pkg/mysql/executor.h"

namespace mysql {

// When a session was opened (Conn::OpenedAt), on this process's steady clock: a session's age is
// measured in real time, against the server's own uptime.
using SessionTime = std::chrono::steady_clock::time_point;

// One statement of a batch: its text with "?" placeholders and their arguments.
struct Statement {
  std::string_view query;
  std::span<const Arg> args = {};
  bool wantRows = false;  // its rows are read (as Query does); else its counts (as Exec does)
};

// What one statement of a batch gave: its error, or its counts and rows (no columns for a
// statement without a result set).
struct Reply {
  errors::Error err;  // ErrNotRun() for a statement after the one that failed
  ExecResult exec;
  Rows rows;
};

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
  // After Alive, outside the pool's lock: false when the session no longer fits what its dialer
  // stands for (a sequential DSN's session on a node that is no longer the writable one chosen).
  // May ask the server on this session.
  virtual bool Fits(const context::Context&) { return true; }
  // The server's id of this session, as CONNECTION_ID() answers there and KILL and the process
  // list name it; known from the handshake, so asking costs no round trip. Kept after a failure.
  virtual uint64_t SessionId() const = 0;
  // The node the session was opened to, as the DSN names it ("host:port", or the socket's path);
  // empty when unknown. With SessionId and OpenedAt it tells whether a session id seen on a server
  // later can still be this session's.
  virtual std::string Node() const { return {}; }
  // When the session was opened, on this process's steady clock (SessionAge measures from it).
  SessionTime OpenedAt() const { return openedAt_; }

  // Runs the statements in order and stops at the first that fails, as the server stops a packet
  // of several statements: every one after it gets ErrNotRun(). One reply per statement, rows read
  // whole. A session that BatchesStatements() sends them in one packet and reads every reply of
  // that one round trip; the others send them one by one, which is all this default does.
  virtual std::vector<Reply> BatchArgs(const context::Context& ctx, std::span<const Statement> batch);
  virtual bool BatchesStatements() const { return false; }

 private:
  const SessionTime openedAt_ = std::chrono::steady_clock::now();
};

// How long ago a session opened at `openedAt` (Conn::OpenedAt) was opened.
inline std::chrono::steady_clock::duration SessionAge(SessionTime openedAt) {
  return std::chrono::steady_clock::now() - openedAt;
}

class Dialer {
 public:
  virtual ~Dialer() = default;
  // Opens a new session. Ends early, with the context's error, only between steps: the connect
  // itself is bounded by the connect timeout.
  virtual errors::Result<std::unique_ptr<Conn>> Dial(const context::Context& ctx) = 0;
};

}  // namespace mysql
