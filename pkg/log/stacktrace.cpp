#include "pkg/log/stacktrace.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace logging::detail {
namespace {

constexpr int kMaxFrames = 64;

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

// backtrace_symbols gives "module(mangled+0xoff) [0xaddr]"; a readable line names the function.
void AppendFrame(std::string& out, std::string_view raw, std::string& function) {
  function.clear();
  auto open = raw.find('(');
  auto close = raw.find(')', open == std::string_view::npos ? 0 : open);
  if (open == std::string_view::npos || close == std::string_view::npos) {
    fmt::format_to(std::back_inserter(out), "\t{}\n", raw);
    return;
  }
  std::string_view module = raw.substr(0, open);
  std::string_view inside = raw.substr(open + 1, close - open - 1);
  auto plus = inside.rfind('+');
  std::string_view symbol = inside.substr(0, plus);
  std::string_view offset = plus == std::string_view::npos ? "" : inside.substr(plus);
  if (!symbol.empty()) {
    std::string mangled(symbol);
    int status = 0;
    std::unique_ptr<char, FreeDeleter> demangled(
        abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status));
    function = status == 0 && demangled ? demangled.get() : mangled;
  }
  if (function.empty()) {
    fmt::format_to(std::back_inserter(out), "\t??{} ({})\n", offset, module);
  } else {
    fmt::format_to(std::back_inserter(out), "\t{}{} ({})\n", function, offset, module);
  }
}

}  // namespace

void AppendStackTrace(std::string& out) {
  void* frames[kMaxFrames];
  int n = backtrace(frames, kMaxFrames);
  if (n <= 0) return;
  std::unique_ptr<char*, FreeDeleter> symbols(backtrace_symbols(frames, n));
  if (!symbols) {
    for (int i = 0; i < n; ++i) fmt::format_to(std::back_inserter(out), "\t{}\n", frames[i]);
    return;
  }
  std::vector<std::string> lines(n), functions(n);
  for (int i = 0; i < n; ++i) AppendFrame(lines[i], symbols.get()[i], functions[i]);
  // The top frames are the logger's own, some of them unnamed (internal helpers), possibly under a
  // sanitizer's wrapper of backtrace itself; the trace starts under the last logger frame of that
  // run, which is where the entry came from.
  constexpr int kMaxForeignOnTop = 4;
  int start = 0;
  bool seenLogger = false;
  for (int i = 0; i < n; ++i) {
    if (functions[i].starts_with("logging::")) {
      start = i + 1;
      seenLogger = true;
    } else if (seenLogger ? !functions[i].empty() : i >= kMaxForeignOnTop) {
      break;
    }
  }
  for (int i = start; i < n; ++i) out += lines[i];
}

}  // namespace logging::detail
