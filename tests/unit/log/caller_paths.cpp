// Entries logged from made-up source paths, to check how the caller is shortened.
#include "pkg/log/log.h"

namespace logtest {

void LogFromDeepPath(const logging::Logger& l) {
#line 42 "/x/pkg/transfer/read.cpp"
  l.Info("deep");
}

void LogFromBareName(const logging::Logger& l) {
#line 7 "read.cpp"
  l.Info("bare");
}

void LogFromRelativePath(const logging::Logger& l) {
#line 9 "transfer/read.cpp"
  l.Info("relative");
}

}  // namespace logtest
