#include "pkg/mysql/node_choice.h"

#include <mutex>

#include <fmt/format.h>

#include "pkg/mysql/errors.h"

namespace mysql {

std::optional<size_t> SequentialChoice::Choose(const std::function<Found(size_t)>& attempt) {
  const size_t from = Current();
  for (size_t step = 0; step < nodes_; step++) {
    const size_t node = (from + step) % nodes_;
    if (attempt(node) != Found::kWritable) continue;
    // Another choice may have moved on meanwhile; the latest writable node found wins either way.
    current_.store(node, std::memory_order_relaxed);
    return node;
  }
  return std::nullopt;
}

namespace {

constexpr std::string_view kAskReadOnly = "SELECT @@GLOBAL.read_only";

}  // namespace

struct SequentialDialer::Shared {
  struct Node {
    bool known = false;
    bool writable = false;
    bool failed = false;    // a statement failed since the last finding: it is not trusted
    uint64_t failures = 0;  // so that a finding does not clear a failure that came while it was asked
    int asking = 0;         // hand-outs asking right now
    std::chrono::steady_clock::time_point at{};
  };

  Shared(size_t n, Now clock) : choice(n), now(std::move(clock)), nodes(n) {}

  uint64_t Failures(size_t node) {
    std::lock_guard lk(mu);
    return nodes[node].failures;
  }
  void Found(size_t node, bool writable, uint64_t failuresBefore) {
    std::lock_guard lk(mu);
    FoundLocked(node, writable, failuresBefore);
  }
  void Failed(size_t node) {
    std::lock_guard lk(mu);
    nodes[node].failed = true;
    ++nodes[node].failures;
  }

  bool Fits(const context::Context& ctx, size_t node, Conn& conn) {
    uint64_t failuresBefore = 0;
    {
      std::lock_guard lk(mu);
      if (choice.Current() != node) return false;
      Node& n = nodes[node];
      // While one hand-out asks, the others go by the last finding: it is no older than a second
      // and a round trip.
      if (n.known && !n.failed && (n.asking > 0 || now() - n.at < kTrustFor)) return n.writable;
      ++n.asking;
      failuresBefore = n.failures;
    }
    int64_t on = 0;
    const errors::Error err = conn.QueryRow(ctx, kAskReadOnly).Scan(on);
    std::lock_guard lk(mu);
    Node& n = nodes[node];
    --n.asking;
    if (err) {
      n.failed = true;
      return false;
    }
    FoundLocked(node, on == 0, failuresBefore);
    return on == 0 && choice.Current() == node;
  }

  SequentialChoice choice;
  const Now now;
  std::mutex mu;
  std::vector<Node> nodes;

 private:
  void FoundLocked(size_t node, bool writable, uint64_t failuresBefore) {
    Node& n = nodes[node];
    n.known = true;
    n.writable = writable;
    n.failed = n.failures != failuresBefore;
    n.at = now();
  }
};

namespace {

using Shared = SequentialDialer::Shared;

// A session that tells its node's finding of every failure, and asks it before it is handed out.
class NodeConn final : public Conn {
 public:
  NodeConn(std::unique_ptr<Conn> inner, std::shared_ptr<Shared> shared, size_t node)
      : inner_(std::move(inner)), shared_(std::move(shared)), node_(node) {}

  errors::Result<ExecResult> ExecArgs(const context::Context& ctx, std::string_view query,
                                      std::span<const Arg> args) override {
    auto r = inner_->ExecArgs(ctx, query, args);
    if (!r) shared_->Failed(node_);
    return r;
  }
  errors::Result<Rows> QueryArgs(const context::Context& ctx, std::string_view query,
                                 std::span<const Arg> args) override {
    auto r = inner_->QueryArgs(ctx, query, args);
    if (!r) shared_->Failed(node_);
    return r;
  }
  errors::Error StreamArgs(const context::Context& ctx, std::string_view query, std::span<const Arg> args,
                           const RowVisitor& visit) override {
    errors::Error err = inner_->StreamArgs(ctx, query, args, visit);
    if (err) shared_->Failed(node_);
    return err;
  }
  std::vector<Reply> BatchArgs(const context::Context& ctx, std::span<const Statement> batch) override {
    std::vector<Reply> replies = inner_->BatchArgs(ctx, batch);
    for (const Reply& r : replies) {
      if (r.err) {
        shared_->Failed(node_);
        break;
      }
    }
    return replies;
  }
  bool BatchesStatements() const override { return inner_->BatchesStatements(); }
  bool Reusable() const override { return inner_->Reusable(); }
  bool Alive() override { return inner_->Alive(); }
  bool Fits(const context::Context& ctx) override { return shared_->Fits(ctx, node_, *inner_); }
  uint64_t SessionId() const override { return inner_->SessionId(); }
  std::string Node() const override { return inner_->Node(); }

 private:
  const std::unique_ptr<Conn> inner_;
  const std::shared_ptr<Shared> shared_;
  const size_t node_;
};

}  // namespace

SequentialDialer::SequentialDialer(std::vector<std::string> names, DialNode dial, Now now)
    : names_(std::move(names)), dial_(std::move(dial)), shared_(std::make_shared<Shared>(names_.size(), std::move(now))) {}

size_t SequentialDialer::Current() const { return shared_->choice.Current(); }

errors::Result<std::unique_ptr<Conn>> SequentialDialer::Dial(const context::Context& ctx) {
  using Found = SequentialChoice::Found;
  std::unique_ptr<Conn> chosen;
  errors::Error lastDown;
  std::vector<std::string> readOnly;
  const auto attempt = [&](size_t i) {
    if (ctx.Err()) return Found::kDown;
    const uint64_t failuresBefore = shared_->Failures(i);
    auto conn = dial_(ctx, i);
    if (!conn) {
      lastDown = conn.error();
      shared_->Failed(i);
      return Found::kDown;
    }
    int64_t on = 0;
    if (errors::Error err = (*conn)->QueryRow(ctx, kAskReadOnly).Scan(on)) {
      lastDown = err;
      shared_->Failed(i);
      return Found::kDown;
    }
    shared_->Found(i, on == 0, failuresBefore);
    if (on != 0) {
      readOnly.push_back(names_[i]);
      return Found::kReadOnly;
    }
    chosen = std::move(*conn);
    return Found::kWritable;
  };
  if (auto node = shared_->choice.Choose(attempt)) return std::make_unique<NodeConn>(std::move(chosen), shared_, *node);
  if (auto err = ctx.Err()) return errors::Fail(err);
  if (readOnly.empty()) return errors::Fail(lastDown);
  // Read-only nodes and no primary: a switchover or failover under way.
  std::string names;
  for (const std::string& n : readOnly) names += (names.empty() ? "" : ", ") + n;
  const errors::Error refused = NewServerError(
      1290, "HY000",
      fmt::format("no node of the DSN takes writes: {} {} read-only{}", names, readOnly.size() == 1 ? "is" : "are",
                  lastDown ? fmt::format("; the others: {}", lastDown.Message()) : ""));
  return errors::Fail(errors::NewWithPayload(refused.Message(), NoWritableNode{}, refused));
}

}  // namespace mysql
