// Durations as the configuration writes them: "1m30s", "1.5h", "-5s", "300ms", "0".
#pragma once

#include "pkg/duration/duration.h"

namespace transfer {

// The grammar and the error texts are duration::Parse's.
inline errors::Result<std::chrono::nanoseconds> ParseDuration(std::string_view s) { return duration::Parse(s); }

}  // namespace transfer
