#include "pkg/version/version.h"

namespace version {

std::string_view V() {
#ifdef TRANSFER_VERSION
  return TRANSFER_VERSION;
#else
  return "local";
#endif
}

}  // namespace version
