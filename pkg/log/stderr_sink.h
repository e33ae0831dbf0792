// The process's standard error as a log destination.
// WriteStderr is thread-safe: one process-wide mutex keeps every text whole, whichever logger
// (structured or plain line) wrote it.
#pragma once

#include <string_view>

namespace logging::detail {

void WriteStderr(std::string_view text);

}  // namespace logging::detail
