#include "pkg/transfer/dsn_mask.h"

namespace transfer {

std::string MaskDSN(std::string_view dsn) {
  const size_t at = dsn.rfind('@');
  if (at == std::string_view::npos) return std::string(dsn);
  const size_t colon = dsn.substr(0, at).find(':');
  if (colon == std::string_view::npos || colon + 1 == at) return std::string(dsn);
  std::string out(dsn.substr(0, colon + 1));
  out += kPasswordMask;
  out += dsn.substr(at);
  return out;
}

}  // namespace transfer
