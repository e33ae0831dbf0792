// The structured logger, development preset: one line per entry on standard error,
//   <time>\t<LEVEL>\t<dir/file.cpp:line>\t<message>[\t<fields as one JSON object>]
// with the time as 2026-12-15T05:54:11.123+0100 (milliseconds, local zone offset), levels DEBUG,
// INFO, WARN, ERROR, fields as {"key": "value", "n": 1} in the order they were added, and a stack
// trace on the lines after every entry at WARN level and above. Nothing here ends the process:
// the commands end through their Outcome.
//
// A Logger is a cheap, copyable, immutable handle; With() makes a child that adds fields. All
// methods are thread-safe and every entry is written whole. A default-constructed Logger discards
// everything (the process-wide default).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "pkg/errors/errors.h"

// The namespace is `logging`, not `log`: the C library's log() owns that name globally.
namespace logging {

class RateLimit;

enum class Level { Debug, Info, Warn, Error };

// One key/value of an entry. The value is kept already encoded as JSON.
class Field {
 public:
  const std::string& Key() const { return key_; }
  const std::string& Json() const { return json_; }

 private:
  friend Field String(std::string_view key, std::string_view value);
  friend Field Int(std::string_view key, int64_t value);
  friend Field Uint(std::string_view key, uint64_t value);
  friend Field Float(std::string_view key, double value);
  friend Field Err(const errors::Error& err);
  Field(std::string key, std::string json) : key_(std::move(key)), json_(std::move(json)) {}
  std::string key_;
  std::string json_;
};

Field String(std::string_view key, std::string_view value);
Field Int(std::string_view key, int64_t value);
Field Uint(std::string_view key, uint64_t value);
Field Float(std::string_view key, double value);
// The field "error" with the error's full text.
Field Err(const errors::Error& err);

// A message with the caller's source location, captured where the call is written.
struct Msg {
  template <class S>
    requires std::is_convertible_v<const S&, std::string_view>
  Msg(const S& s, std::source_location l = std::source_location::current()) : text(s), loc(l) {}
  std::string_view text;
  std::source_location loc;
};

// A format string with the caller's source location (for Infof).
template <class... A>
struct FormatLoc {
  template <class S>
  consteval FormatLoc(const S& s, std::source_location l = std::source_location::current())
      : fmt(s), loc(l) {}
  fmt::format_string<A...> fmt;
  std::source_location loc;
};

// Where finished lines go; a line is handed over whole, with its trailing newline.
using Writer = std::function<void(std::string_view)>;

class Logger {
 public:
  // Discards every entry.
  Logger() = default;

  // The development preset on standard error.
  static Logger Development();
  // The development preset into `writer` (tests use this to read entries back).
  static Logger Development(Writer writer);

  // A child that adds `fields` after the fields this logger already has.
  Logger With(std::initializer_list<Field> fields) const;
  Logger With(std::vector<Field> fields) const;
  // A child whose warnings and errors carry no stack trace: for entries that explain themselves,
  // where the stack of the thread that writes them says nothing.
  Logger WithoutStack() const;
  // A child, and through it its own children, that writes an entry of a given level and message
  // at most once per `window`; the next one written after entries were left out carries their
  // count in the field "more_like_it". Children made from it share the one limit: give each
  // source of repeats (a plugin's workers) its own.
  Logger WithRateLimit(std::chrono::nanoseconds window) const;

  // A child, and through it its own children, that leaves out entries below `least`.
  Logger AtLeast(Level least) const;

  void Debug(Msg msg, std::initializer_list<Field> fields = {}) const;
  void Info(Msg msg, std::initializer_list<Field> fields = {}) const;
  void Warn(Msg msg, std::initializer_list<Field> fields = {}) const;
  void Error(Msg msg, std::initializer_list<Field> fields = {}) const;

  // Info with a printf-style message formatted by fmt.
  template <class... A>
  void Infof(FormatLoc<std::type_identity_t<A>...> f, A&&... args) const {
    if (!core_) return;
    std::string text = fmt::format(f.fmt, std::forward<A>(args)...);
    Write(Level::Info, Msg(text, f.loc), {});
  }

  // False for the discarding logger.
  bool Enabled() const { return core_ != nullptr; }

 private:
  struct Core;
  void Write(Level level, const Msg& msg, std::initializer_list<Field> fields) const;
  std::shared_ptr<const Core> core_;
};

// The plain line logger: "<time> text" on standard error, the time as the structured logger writes
// it (2026-12-15T05:54:11.123+0100, local zone).
void LinePrint(std::string_view text);
// For tests: the same line without writing it, at the given time.
std::string FormatLine(std::string_view text, std::chrono::system_clock::time_point when);

}  // namespace logging
