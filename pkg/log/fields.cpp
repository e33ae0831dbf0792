#include <cmath>

#include <fmt/format.h>

#include "pkg/log/json.h"
#include "pkg/log/log.h"

namespace logging {
namespace {

std::string Quoted(std::string_view s) {
  std::string out;
  detail::AppendJsonString(out, s);
  return out;
}

}  // namespace

Field String(std::string_view key, std::string_view value) {
  return Field(std::string(key), Quoted(value));
}

Field Int(std::string_view key, int64_t value) { return Field(std::string(key), fmt::format("{}", value)); }

Field Uint(std::string_view key, uint64_t value) { return Field(std::string(key), fmt::format("{}", value)); }

Field Float(std::string_view key, double value) {
  // JSON has no number for these, so they travel as the strings readers of such logs expect.
  if (std::isnan(value)) return Field(std::string(key), "\"NaN\"");
  if (std::isinf(value)) return Field(std::string(key), value > 0 ? "\"+Inf\"" : "\"-Inf\"");
  // fmt's default is the shortest text that reads back as the same double, and valid JSON.
  return Field(std::string(key), fmt::format("{}", value));
}

Field Err(const errors::Error& err) { return Field("error", Quoted(err.Message())); }

}  // namespace logging
