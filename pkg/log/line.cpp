#include "pkg/log/clock.h"
#include "pkg/log/log.h"
#include "pkg/log/stderr_sink.h"

namespace logging {

std::string FormatLine(std::string_view text, std::chrono::system_clock::time_point when) {
  std::string line;
  // The structured log's own time, so that the last line sorts and reads like every line before it.
  line.reserve(30 + text.size());
  detail::AppendIsoTime(line, when);
  line += ' ';
  line += text;
  // A text that already ends its line is not followed by an empty one.
  if (!line.ends_with('\n')) line += '\n';
  return line;
}

void LinePrint(std::string_view text) {
  detail::WriteStderr(FormatLine(text, std::chrono::system_clock::now()));
}

}  // namespace logging
