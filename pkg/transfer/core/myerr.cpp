#include "pkg/transfer/core/myerr.h"

#include "pkg/mysql/errors.h"

namespace transfer {

bool isMySQLError(const errors::Error& err, std::initializer_list<uint16_t> codes) {
  const mysql::ServerError* server = errors::As<mysql::ServerError>(err);
  if (server == nullptr) return false;
  for (uint16_t code : codes) {
    if (server->Number == code) return true;
  }
  return false;
}

}  // namespace transfer
