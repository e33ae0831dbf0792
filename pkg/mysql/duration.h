// Duration texts as users write them in DSNs: "5s", "500ms", "1m30s", "1.5h", "0".
#pragma once

#include "pkg/duration/duration.h"

namespace mysql {

// The grammar and the error texts are duration::Parse's.
inline errors::Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  return duration::Parse(text);
}

}  // namespace mysql
