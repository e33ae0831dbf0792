#include "pkg/log/stderr_sink.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace logging::detail {
namespace {

std::mutex& StderrMutex() {
  // Never destroyed, so that threads still logging during process exit find it intact.
  static auto* mu = new std::mutex;
  return *mu;
}

}  // namespace

void WriteStderr(std::string_view text) {
  std::lock_guard lock(StderrMutex());
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace logging::detail
