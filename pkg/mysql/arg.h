// Statement arguments and their binding into "?" placeholders on the client, so that every
// statement is one text and one round trip: integers in decimal, texts as quoted, escaped
// literals, NULL for nullptr or an empty optional.
//
// Pure values and functions; thread-safe.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "pkg/errors/errors.h"

namespace mysql {

template <class T>
concept ArgInteger = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char> &&
                     !std::same_as<T, wchar_t> && !std::same_as<T, char8_t> &&
                     !std::same_as<T, char16_t> && !std::same_as<T, char32_t>;

// One argument. Implicit from the types statements take, so that Exec(ctx, q, 1, "x") reads well;
// a plain char is refused so that 'a' is not sent as 97.
class Arg {
 public:
  using Value = std::variant<std::monostate, int64_t, uint64_t, std::string>;  // monostate: NULL

  Arg(std::nullptr_t) {}
  Arg(bool v) : v_(int64_t{v ? 1 : 0}) {}
  template <ArgInteger T>
  Arg(T v) {
    if constexpr (std::is_signed_v<T>) {
      v_ = static_cast<int64_t>(v);
    } else {
      v_ = static_cast<uint64_t>(v);
    }
  }
  Arg(std::string v) : v_(std::move(v)) {}
  Arg(std::string_view v) : v_(std::string(v)) {}
  Arg(const char* v) {
    if (v != nullptr) v_ = std::string(v);
  }
  template <class T>
  Arg(const std::optional<T>& v) {
    if (v) *this = Arg(*v);
  }
  Arg(char) = delete;

  const Value& value() const { return v_; }

 private:
  Value v_;
};

// Appends `in` to `out` escaped for a single-quoted literal, without the quotes.
using Escaper = std::function<void(std::string& out, std::string_view in)>;

// The server's escaping rules for a single-quoted literal in an ASCII-compatible character set
// whose multi-byte characters never contain a backslash or quote byte (utf8mb4, latin1). With
// noBackslashEscapes (the NO_BACKSLASH_ESCAPES mode) only quotes are doubled.
void EscapeText(std::string& out, std::string_view in, bool noBackslashEscapes = false);

// Replaces each "?" of `query` that is outside quoted texts, quoted names and comments by the next
// argument. More or fewer arguments than placeholders is an error.
errors::Result<std::string> Bind(std::string_view query, std::span<const Arg> args,
                                 const Escaper& escape, bool noBackslashEscapes = false);

// Bind with EscapeText.
errors::Result<std::string> Bind(std::string_view query, std::span<const Arg> args);

}  // namespace mysql
