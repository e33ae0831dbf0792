#include "pkg/mysql/library.h"

#include <mutex>

#include <mysql.h>

namespace mysql {

void InitLibrary() {
  // mysql_init would initialise the library lazily, but not safely from several threads at once.
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

}  // namespace mysql
