// JSON text for log fields: strings escaped so that any key or value yields a valid JSON string.
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace logging::detail {

// Appends `s` as a quoted JSON string. Control characters are escaped; bytes from 0x80 upward pass
// through untouched (invalid UTF-8 is not repaired).
void AppendJsonString(std::string& out, std::string_view s);

}  // namespace logging::detail
