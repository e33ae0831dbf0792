// Duration texts as users write them in DSNs: "5s", "500ms", "1m30s", "1.5h", "0".
//
// Pure functions; thread-safe.
#pragma once

#include <chrono>
#include <string_view>

#include "pkg/errors/errors.h"

namespace mysql {

// Parses a sequence of decimal numbers, each with an optional fraction and a unit (ns, us, µs, ms,
// s, m, h), with an optional leading sign; "0" needs no unit. Errors on anything else or overflow.
errors::Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

}  // namespace mysql
