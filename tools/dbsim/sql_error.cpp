/*
 * Attaches a code and state to an error as its payload and reads them back.
 */
#include "tools/dbsim/sql_error.h"

namespace dbsim {

errors::Error SqlErr(uint16_t code, std::string state, std::string message) {
  return errors::NewWithPayload(std::move(message), SqlError{code, std::move(state)});
}

SqlError SqlErrorOf(const errors::Error& err) {
  // Copied out, so the result outlives err.
  if (const SqlError* e = errors::As<SqlError>(err)) return *e;
  return SqlError{code::kUnknownError, "HY000"};
}

}  // namespace dbsim
