#include "pkg/mysql/errors.h"

#include <utility>

#include <fmt/format.h>

namespace mysql {

errors::Error NewServerError(uint16_t number, std::string sqlState, std::string message) {
  std::string text = fmt::format("Error {} ({}): {}", number, sqlState, message);
  return errors::NewWithPayload(std::move(text),
                                ServerError{number, std::move(sqlState), std::move(message)});
}

errors::Error NewClientError(unsigned number, std::string message) {
  std::string text = fmt::format("client error {}: {}", number, message);
  return errors::NewWithPayload(std::move(text), ClientError{number, std::move(message)});
}

errors::Error NewBadConn(const errors::Error& detail) {
  std::string text = fmt::format("{}: {}", ErrBadConn().Message(), detail.Message());
  // One node keeps both: the sentinel as cause (errors::Is) and the detail's payload (errors::As).
  if (const auto* s = detail.Payload<ServerError>()) {
    return errors::MakeError(std::move(text), ErrBadConn(), *s);
  }
  if (const auto* c = detail.Payload<ClientError>()) {
    return errors::MakeError(std::move(text), ErrBadConn(), *c);
  }
  return errors::MakeError(std::move(text), ErrBadConn(), std::any());
}

const errors::Error& ErrBadConn() {
  static const errors::Error e = errors::New("driver: bad connection");
  return e;
}

const errors::Error& ErrNoRows() {
  static const errors::Error e = errors::New("sql: no rows in result set");
  return e;
}

const errors::Error& ErrConnDone() {
  static const errors::Error e = errors::New("sql: connection is already closed");
  return e;
}

const errors::Error& ErrTxDone() {
  static const errors::Error e =
      errors::New("sql: transaction has already been committed or rolled back");
  return e;
}

const errors::Error& ErrPoolClosed() {
  static const errors::Error e = errors::New("sql: database is closed");
  return e;
}

const errors::Error& ErrNotRun() {
  static const errors::Error e = errors::New("sql: not run, an earlier statement of its batch failed");
  return e;
}

}  // namespace mysql
