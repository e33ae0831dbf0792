// One-line diagnostics on standard error, prefixed with the time and "dbsim".
//
// Safe from any thread (one line is written with one call). Callers never pass secrets.
#pragma once

#include <string_view>

#include <fmt/format.h>

namespace dbsim {

void LogLine(std::string_view text);

template <class... A>
void Logf(fmt::format_string<A...> f, A&&... args) {
  LogLine(fmt::format(f, std::forward<A>(args)...));
}

}  // namespace dbsim
