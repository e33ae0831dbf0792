// A cancellable context that carries values, modelled on what the driver's workers need: a
// cancellation signal that crosses threads, callbacks that interrupt blocking calls, waits that end
// early on cancellation, and a task group that cancels its siblings at the first error.
//
// Context is a cheap, copyable, immutable handle; every operation on it is thread-safe. Cancelling
// a context cancels every context derived from it. Cancellation is the only signal; there are no
// deadlines.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "pkg/errors/errors.h"

namespace context {

// The error of a cancelled context ("context canceled"); test for it with errors::Is.
const errors::Error& Canceled();

namespace detail {
struct CancelState;
struct Node;
}  // namespace detail

// Ends a callback registration on destruction: afterwards the callback neither runs nor is running
// (unless it is the destroying thread that runs it).
class CancelCallback {
 public:
  CancelCallback() = default;
  CancelCallback(CancelCallback&& o) noexcept : state_(std::move(o.state_)), id_(o.id_) { o.id_ = 0; }
  CancelCallback& operator=(CancelCallback&& o) noexcept;
  CancelCallback(const CancelCallback&) = delete;
  CancelCallback& operator=(const CancelCallback&) = delete;
  ~CancelCallback() { Reset(); }
  void Reset();

 private:
  friend class Context;
  CancelCallback(std::weak_ptr<detail::CancelState> s, uint64_t id) : state_(std::move(s)), id_(id) {}
  std::weak_ptr<detail::CancelState> state_;
  uint64_t id_ = 0;
};

class Context {
 public:
  // The root: never cancelled, carries nothing. A default-constructed Context is the same.
  Context() = default;
  static Context Background();

  // True once the context is cancelled.
  bool Done() const;
  // Canceled() once cancelled, else an empty Error.
  errors::Error Err() const;

  // The value stored under `key` by this context or its nearest ancestor, or nullptr.
  std::shared_ptr<const void> Value(const void* key) const;

  // Runs `fn` once when the context is cancelled, on the cancelling thread; at once, on this
  // thread, when it already is. Keep the returned handle alive as long as `fn` may run.
  [[nodiscard]] CancelCallback OnCancel(std::function<void()> fn) const;

 private:
  friend struct CancelScope;
  friend std::pair<Context, std::function<void()>> WithCancel(const Context& parent);
  friend Context WithValue(const Context& parent, const void* key, std::shared_ptr<const void> value);
  friend bool SleepUntil(const Context& ctx, std::chrono::steady_clock::time_point t);
  explicit Context(std::shared_ptr<const detail::Node> n) : node_(std::move(n)) {}
  std::shared_ptr<detail::CancelState> cancelState() const;

  std::shared_ptr<const detail::Node> node_;
};

using CancelFunc = std::function<void()>;

// A child of `parent` that is cancelled by the returned function (idempotent, thread-safe) or
// when `parent` is cancelled.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);

// A child of `parent` that is also cancelled once `d` has passed. Call the returned function when
// done: it ends the timer's thread at once.
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds d);

// A child of `parent` that carries `value` under `key`; cancellation passes through unchanged.
Context WithValue(const Context& parent, const void* key, std::shared_ptr<const void> value);

// Waits until `t`, or less when `ctx` is cancelled first. True when the whole wait passed.
bool SleepUntil(const Context& ctx, std::chrono::steady_clock::time_point t);
// Waits `d`, or less when `ctx` is cancelled first. True when the whole wait passed.
bool SleepFor(const Context& ctx, std::chrono::nanoseconds d);

// Runs tasks on their own threads under one cancellable context. The first task that returns an
// error cancels that context; Wait returns that first error. The destructor waits for all tasks.
// Go and Wait are called from the owning thread only.
class TaskGroup {
 public:
  using Task = std::function<errors::Error(const Context&)>;

  explicit TaskGroup(const Context& parent);
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // The group's context, as handed to every task.
  const Context& Ctx() const { return ctx_; }
  // Runs `task` on a new thread. When no thread can be started, the group fails with an error
  // that says so, as if the task had returned it.
  void Go(Task task);
  // Waits for every task, cancels the group's context and returns the first error.
  errors::Error Wait();

 private:
  void Fail(const errors::Error& err);

  Context ctx_;
  CancelFunc cancel_;
  std::vector<std::thread> threads_;
  std::mutex mu_;
  errors::Error first_;
};

}  // namespace context
