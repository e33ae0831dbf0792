// Error values: a message, an optional wrapped cause and an optional typed payload.
//
// An Error is empty on success and cheap to copy (one shared pointer to an immutable node), so it
// may be passed between threads freely. Wrapping keeps the cause reachable: Is() and As() walk the
// chain the way callers expect from "outer: inner" messages. Nothing here throws.
#pragma once

#include <any>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace errors {

// Nodiscard: an error nobody looks at is a failure reported as success. Where dropping one is
// right, the caller says so with (void) and a comment.
class [[nodiscard]] Error {
 public:
  Error() = default;

  // True when this holds an error.
  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }

  // The full text, cause included ("outer: inner"); empty for success.
  const std::string& Message() const;

  // The wrapped cause, or an empty Error.
  Error Unwrap() const;

  // The payload of this node (not of its causes), or nullptr.
  template <class T>
  const T* Payload() const {
    return node_ ? std::any_cast<T>(&node_->payload) : nullptr;
  }

  // Identity: two Errors are the same error when they share the node (sentinels compare this way).
  bool SameAs(const Error& other) const { return node_ && node_ == other.node_; }

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Node> cause;
    std::any payload;
  };
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}

  friend Error MakeError(std::string text, const Error& cause, std::any payload);

  std::shared_ptr<const Node> node_;
};

// The one constructor of non-empty Errors; prefer the helpers below.
Error MakeError(std::string text, const Error& cause, std::any payload);

// A new error with the given text and no cause.
Error New(std::string text);

// A new error whose full text is `text` and whose cause is `cause` (Go's fmt.Errorf with %w: the
// text is expected to contain the cause's text already, wherever the format put it).
Error WithCause(const Error& cause, std::string text);

// "msg: <cause>" with the cause kept. An empty cause gives an empty Error.
Error Wrap(const Error& cause, std::string_view msg);

// Formats `f` with `args` (an Error argument prints its full text) and keeps `cause` reachable.
template <class... A>
Error Wrapf(const Error& cause, fmt::format_string<A...> f, A&&... args) {
  if (!cause) return Error();
  return WithCause(cause, fmt::format(f, std::forward<A>(args)...));
}

// A new error without a cause, formatted.
template <class... A>
Error Errorf(fmt::format_string<A...> f, A&&... args) {
  return New(fmt::format(f, std::forward<A>(args)...));
}

// A new error carrying a typed payload; `cause` may be empty.
template <class T>
Error NewWithPayload(std::string text, T payload, const Error& cause = Error()) {
  return MakeError(std::move(text), cause, std::any(std::move(payload)));
}

// True when `err` or any cause in its chain is `target` (same node).
bool Is(const Error& err, const Error& target);

// The first payload of type T in the chain of `err`, or nullptr. The pointer stays valid while
// `err` (or a copy of it) lives.
template <class T>
const T* As(const Error& err) {
  for (Error e = err; e; e = e.Unwrap()) {
    if (const T* p = e.Payload<T>()) return p;
  }
  return nullptr;
}

// The error in the chain of `err` that carries the first payload of type T, or an empty Error.
template <class T>
Error FindWith(const Error& err) {
  for (Error e = err; e; e = e.Unwrap()) {
    if (e.Payload<T>()) return e;
  }
  return Error();
}

// A value or the error that prevented it; nodiscard like Error.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result(std::expected<T, Error> e) : std::expected<T, Error>(std::move(e)) {}  // NOLINT: implicit on purpose
};

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace errors

template <>
struct fmt::formatter<errors::Error> : fmt::formatter<std::string_view> {
  auto format(const errors::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Message(), ctx);
  }
};
