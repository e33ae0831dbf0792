// The stack trace written under warning-level entries. Best effort: a frame whose name cannot be
// found is shown by module and offset, and nothing here may fail the caller. Thread-safe.
#pragma once

#include <string>

namespace logging::detail {

// Appends one line per frame of the calling thread, each "\t<function>+0x<offset> (<module>)",
// leaving out the logger's own frames at the top.
void AppendStackTrace(std::string& out);

}  // namespace logging::detail
