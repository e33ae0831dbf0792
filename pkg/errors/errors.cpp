/*
 * Builds immutable error nodes and walks their cause links: New, WithCause and Wrap all end in
 * MakeError, and Is follows Unwrap down the chain.
 */
#include "pkg/errors/errors.h"

namespace errors {

const std::string& Error::Message() const {
  // Success has no node, so the returned reference needs a string that outlives the call.
  static const std::string empty;
  return node_ ? node_->text : empty;
}

Error Error::Unwrap() const { return node_ ? Error(node_->cause) : Error(); }

Error MakeError(std::string text, const Error& cause, std::any payload) {
  auto n = std::make_shared<Error::Node>();
  n->text = std::move(text);
  // Shares the cause's node instead of copying it, so SameAs still recognises a sentinel after
  // wrapping.
  n->cause = cause.node_;
  n->payload = std::move(payload);
  return Error(std::move(n));
}

Error New(std::string text) { return MakeError(std::move(text), Error(), std::any()); }

Error WithCause(const Error& cause, std::string text) {
  return MakeError(std::move(text), cause, std::any());
}

Error Wrap(const Error& cause, std::string_view msg) {
  if (!cause) return Error();
  return WithCause(cause, fmt::format("{}: {}", msg, cause.Message()));
}

bool Is(const Error& err, const Error& target) {
  // SameAs is false for an empty Error, so the loop could never match an empty target.
  if (!target) return !err;
  for (Error e = err; e; e = e.Unwrap()) {
    if (e.SameAs(target)) return true;
  }
  return false;
}

}  // namespace errors
