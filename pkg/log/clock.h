// The wall-clock text of every log line, structured or plain, in the process's local time zone (TZ
// as read by tzset). A pure function of its argument and the zone; safe from any thread.
#pragma once

#include <chrono>
#include <string>

namespace logging::detail {

// 2026-12-15T05:54:11.123+0100: milliseconds and the numeric zone offset.
void AppendIsoTime(std::string& out, std::chrono::system_clock::time_point when);

}  // namespace logging::detail
