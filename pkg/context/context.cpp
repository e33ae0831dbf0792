#include "pkg/context/context.h"

#include <condition_variable>
#include <map>
#include <system_error>
#include <thread>

namespace context {

const errors::Error& Canceled() {
  static const errors::Error e = errors::New("context canceled");
  return e;
}

namespace detail {

struct CancelState {
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<bool> done{false};
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t nextId = 1;
  uint64_t runningId = 0;
  std::thread::id runningThread;
  // The registration on the parent that cancels this state with it.
  CancelCallback parentLink;

  void Cancel() {
    {
      std::lock_guard lk(mu);
      if (done.load()) return;
      done.store(true);
    }
    cv.notify_all();
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard lk(mu);
        if (callbacks.empty()) {
          runningId = 0;
          break;
        }
        auto it = callbacks.begin();
        runningId = it->first;
        runningThread = std::this_thread::get_id();
        fn = std::move(it->second);
        callbacks.erase(it);
      }
      fn();
      {
        std::lock_guard lk(mu);
        runningId = 0;
      }
      cv.notify_all();
    }
    parentLink.Reset();
  }
};

struct Node {
  std::shared_ptr<const Node> parent;
  std::shared_ptr<CancelState> cancel;  // nearest cancellable ancestor's state, or own
  const void* key = nullptr;
  std::shared_ptr<const void> value;
};

}  // namespace detail

CancelCallback& CancelCallback::operator=(CancelCallback&& o) noexcept {
  if (this != &o) {
    Reset();
    state_ = std::move(o.state_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

void CancelCallback::Reset() {
  if (id_ == 0) return;
  uint64_t id = id_;
  id_ = 0;
  auto s = state_.lock();
  state_.reset();
  if (!s) return;
  std::unique_lock lk(s->mu);
  if (s->callbacks.erase(id) > 0) return;
  if (s->runningThread == std::this_thread::get_id()) return;
  s->cv.wait(lk, [&] { return s->runningId != id; });
}

Context Context::Background() { return Context(nullptr); }

std::shared_ptr<detail::CancelState> Context::cancelState() const {
  return node_ ? node_->cancel : nullptr;
}

bool Context::Done() const {
  auto* n = node_.get();
  return n && n->cancel && n->cancel->done.load();
}

errors::Error Context::Err() const { return Done() ? Canceled() : errors::Error(); }

std::shared_ptr<const void> Context::Value(const void* key) const {
  for (auto* n = node_.get(); n; n = n->parent.get()) {
    if (n->key == key && n->value) return n->value;
  }
  return nullptr;
}

CancelCallback Context::OnCancel(std::function<void()> fn) const {
  auto s = cancelState();
  if (!s) return CancelCallback();
  {
    std::lock_guard lk(s->mu);
    if (!s->done.load()) {
      uint64_t id = s->nextId++;
      s->callbacks.emplace(id, std::move(fn));
      return CancelCallback(s, id);
    }
  }
  fn();
  return CancelCallback();
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto state = std::make_shared<detail::CancelState>();
  auto node = std::make_shared<detail::Node>();
  node->parent = parent.node_;
  node->cancel = state;
  std::weak_ptr<detail::CancelState> weak = state;
  // Registered after the node exists so that an already cancelled parent cancels the child here.
  state->parentLink = parent.OnCancel([weak] {
    if (auto s = weak.lock()) s->Cancel();
  });
  CancelFunc cancel = [weak] {
    if (auto s = weak.lock()) s->Cancel();
  };
  return {Context(std::move(node)), std::move(cancel)};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds d) {
  auto [ctx, cancel] = WithCancel(parent);
  // The timer sleeps on the context itself, so a cancellation from anywhere ends it too.
  std::thread([ctx = ctx, cancel = cancel, d] {
    SleepFor(ctx, d);
    cancel();
  }).detach();
  return {ctx, cancel};
}

Context WithValue(const Context& parent, const void* key, std::shared_ptr<const void> value) {
  auto node = std::make_shared<detail::Node>();
  node->parent = parent.node_;
  node->cancel = parent.cancelState();
  node->key = key;
  node->value = std::move(value);
  return Context(std::move(node));
}

bool SleepUntil(const Context& ctx, std::chrono::steady_clock::time_point t) {
  auto s = ctx.cancelState();
  if (!s) {
    std::this_thread::sleep_until(t);
    return true;
  }
  std::unique_lock lk(s->mu);
  return !s->cv.wait_until(lk, t, [&] { return s->done.load(); });
}

bool SleepFor(const Context& ctx, std::chrono::nanoseconds d) {
  if (d <= std::chrono::nanoseconds::zero()) return !ctx.Done();
  return SleepUntil(ctx, std::chrono::steady_clock::now() + d);
}

TaskGroup::TaskGroup(const Context& parent) {
  auto [c, cancel] = WithCancel(parent);
  ctx_ = std::move(c);
  cancel_ = std::move(cancel);
}

// An owner that wanted the error has called Wait itself; this one only makes sure no task outlives the group.
TaskGroup::~TaskGroup() { (void)Wait(); }

void TaskGroup::Go(Task task) {
  try {
    threads_.emplace_back([this, task = std::move(task)] { Fail(task(ctx_)); });
  } catch (const std::system_error& e) {
    // Out of threads (or memory for one): the group fails as if the task had, instead of the
    // exception ending the process.
    Fail(errors::Errorf("start a thread for task {}: {}", threads_.size() + 1, e.code().message()));
  }
}

void TaskGroup::Fail(const errors::Error& err) {
  if (!err) return;
  {
    std::lock_guard lk(mu_);
    if (!first_) first_ = err;
  }
  cancel_();
}

errors::Error TaskGroup::Wait() {
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
  cancel_();
  std::lock_guard lk(mu_);
  return first_;
}

}  // namespace context
