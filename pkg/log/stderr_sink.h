// The process's standard error as a log destination, and the way out of a fatal entry.
// WriteStderr is thread-safe: one process-wide mutex keeps every text whole, whichever logger
// (structured or plain line) wrote it.
#pragma once

#include <string_view>

namespace logging::detail {

void WriteStderr(std::string_view text);

// Flushes standard output and error and ends the process with status 1. Static destructors and
// atexit handlers do not run: other threads may still be using what they would destroy.
[[noreturn]] void ExitFatal();

}  // namespace logging::detail
