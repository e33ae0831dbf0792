#include "tests/support/mysql/fake.h"

#include <condition_variable>

#include <fmt/format.h>

#include "pkg/mysql/errors.h"

namespace mysql {

namespace {

FakeResult DefaultAnswer(const std::string& text) { return FakeResult::Ok(text.starts_with("UPDATE") ? 1 : 0); }

}  // namespace

FakeResult FakeResult::Ok(uint64_t affected) {
  FakeResult r;
  r.affected = affected;
  return r;
}

FakeResult FakeResult::Rows(std::vector<std::string> columns,
                            std::vector<std::vector<std::optional<std::string>>> rows) {
  FakeResult r;
  r.table.columns = std::move(columns);
  r.table.rows = std::move(rows);
  return r;
}

FakeResult FakeResult::ServerError(uint16_t number, std::string message, std::string sqlState) {
  return Error(NewServerError(number, std::move(sqlState), std::move(message)));
}

FakeResult FakeResult::Error(errors::Error err) {
  FakeResult r;
  r.err = std::move(err);
  return r;
}

FakeResult FakeResult::BadConn() {
  return Error(NewBadConn(NewClientError(2013, "Lost connection to server during query")));
}

FakeResult FakeResult::Block() {
  FakeResult r;
  r.block = true;
  return r;
}

namespace {

class FakeConn final : public Conn {
 public:
  FakeConn(std::shared_ptr<FakeServer> server, int id, bool batches, std::string node)
      : server_(std::move(server)), id_(id), batches_(batches), node_(std::move(node)) {}
  ~FakeConn() override { server_->SessionEnded(id_); }

  errors::Result<ExecResult> ExecArgs(const context::Context& ctx, std::string_view query,
                                      std::span<const Arg> args) override {
    auto r = Run(ctx, query, args);
    if (!r) return errors::Fail(r.error());
    return ExecResult{r->affected, r->lastInsertId};
  }

  errors::Result<Rows> QueryArgs(const context::Context& ctx, std::string_view query,
                                 std::span<const Arg> args) override {
    auto r = Run(ctx, query, args);
    if (!r) return errors::Fail(r.error());
    return Rows::FromTable(std::move(r->table));
  }

  // One by one as a session without batching does, each statement recorded with the packet's number.
  std::vector<Reply> BatchArgs(const context::Context& ctx, std::span<const Statement> batch) override {
    packet_ = batches_ ? server_->NextPacket() : 0;
    std::vector<Reply> replies = Conn::BatchArgs(ctx, batch);
    packet_ = 0;
    return replies;
  }
  bool BatchesStatements() const override { return batches_; }

  bool Reusable() const override { return !broken_; }
  bool Alive() override { return !broken_; }
  uint64_t SessionId() const override { return FakeServer::SessionId(id_); }
  std::string Node() const override { return node_; }

 private:
  errors::Result<FakeResult> Run(const context::Context& ctx, std::string_view query,
                                 std::span<const Arg> args) {
    if (broken_) return errors::Fail(ErrConnDone());
    if (auto err = ctx.Err()) return errors::Fail(err);
    auto text = Bind(query, args);
    if (!text) return errors::Fail(text.error());
    FakeResult r = server_->Answer(FakeStatement{id_, std::move(*text), packet_});
    if (r.block) {
      std::mutex mu;
      std::condition_variable cv;
      bool done = false;
      context::CancelCallback cb = ctx.OnCancel([&] {
        std::lock_guard lk(mu);
        done = true;
        cv.notify_one();
      });
      {
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return done; });
      }
      cb.Reset();
      broken_ = true;
      return errors::Fail(context::Canceled());
    }
    if (r.err) {
      if (errors::Is(r.err, ErrBadConn())) broken_ = true;
      return errors::Fail(r.err);
    }
    return r;
  }

  std::shared_ptr<FakeServer> server_;
  int id_;
  const bool batches_;
  const std::string node_;
  bool broken_ = false;
  int packet_ = 0;  // the number of the batch being sent, 0 outside one
};

class FakeDialer final : public Dialer {
 public:
  explicit FakeDialer(std::shared_ptr<FakeServer> s) : server_(std::move(s)) {}
  errors::Result<std::unique_ptr<Conn>> Dial(const context::Context& ctx) override {
    return server_->Dial(ctx);
  }

 private:
  std::shared_ptr<FakeServer> server_;
};

}  // namespace

std::shared_ptr<FakeServer> FakeServer::New() { return std::make_shared<FakeServer>(); }

void FakeServer::SetHandler(Handler h) {
  std::lock_guard lk(mu_);
  handler_ = std::move(h);
}

void FakeServer::Expect(std::string text, std::optional<FakeResult> r) {
  std::lock_guard lk(mu_);
  script_.push_back(Scripted{std::move(text), std::move(r)});
}

void FakeServer::Push(FakeResult r) {
  std::lock_guard lk(mu_);
  script_.push_back(Scripted{std::nullopt, std::move(r)});
}

void FakeServer::On(std::string text, FakeResult r) {
  std::lock_guard lk(mu_);
  exact_.emplace_back(std::move(text), std::move(r));
}

void FakeServer::OnPrefix(std::string prefix, FakeResult r) {
  std::lock_guard lk(mu_);
  prefix_.emplace_back(std::move(prefix), std::move(r));
}

void FakeServer::OnPrefix(std::string prefix, std::function<FakeResult(const FakeStatement&)> answer) {
  std::lock_guard lk(mu_);
  computed_.emplace_back(std::move(prefix), std::move(answer));
}

void FakeServer::SetStrict(bool strict) {
  std::lock_guard lk(mu_);
  strict_ = strict;
}

void FakeServer::FailDials(errors::Error err) {
  std::lock_guard lk(mu_);
  dialErr_ = std::move(err);
}

void FakeServer::SetBatches(bool batches) {
  std::lock_guard lk(mu_);
  batches_ = batches;
}

void FakeServer::OnSessionEnd(std::function<void(int conn)> f) {
  std::lock_guard lk(mu_);
  onEnd_ = std::move(f);
}

void FakeServer::SessionEnded(int conn) {
  std::function<void(int)> f;
  {
    std::lock_guard lk(mu_);
    f = onEnd_;
  }
  if (f) f(conn);
}

void FakeServer::SetNode(std::string node) {
  std::lock_guard lk(mu_);
  node_ = std::move(node);
}

bool FakeServer::Batches() const {
  std::lock_guard lk(mu_);
  return batches_;
}

int FakeServer::NextPacket() {
  std::lock_guard lk(mu_);
  return ++packets_;
}

std::vector<FakeStatement> FakeServer::Statements() const {
  std::lock_guard lk(mu_);
  return sent_;
}

std::vector<std::string> FakeServer::Texts() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (const auto& s : sent_) out.push_back(s.text);
  return out;
}

std::vector<std::string> FakeServer::TextsOf(int conn) const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (const auto& s : sent_) {
    if (s.conn == conn) out.push_back(s.text);
  }
  return out;
}

void FakeServer::ClearStatements() {
  std::lock_guard lk(mu_);
  sent_.clear();
}

size_t FakeServer::Pending() const {
  std::lock_guard lk(mu_);
  return script_.size();
}

int FakeServer::Dials() const {
  std::lock_guard lk(mu_);
  return dials_;
}

FakeResult FakeServer::Answer(const FakeStatement& s) {
  Handler handler;
  {
    std::lock_guard lk(mu_);
    sent_.push_back(s);
    handler = handler_;
  }
  // The handler runs without the lock, so that it may call back into the server.
  if (handler) {
    if (auto r = handler(s)) return std::move(*r);
  }
  std::lock_guard lk(mu_);
  if (!script_.empty()) {
    Scripted next = std::move(script_.front());
    script_.pop_front();
    if (next.text && *next.text != s.text) {
      return FakeResult::Error(
          errors::Errorf("fake: unexpected statement {:?}, expected {:?}", s.text, *next.text));
    }
    if (next.r) return std::move(*next.r);
    return DefaultAnswer(s.text);
  }
  for (auto it = exact_.rbegin(); it != exact_.rend(); ++it) {
    if (it->first == s.text) return it->second;
  }
  for (auto it = prefix_.rbegin(); it != prefix_.rend(); ++it) {
    if (s.text.starts_with(it->first)) return it->second;
  }
  for (auto it = computed_.rbegin(); it != computed_.rend(); ++it) {
    if (s.text.starts_with(it->first)) return it->second(s);
  }
  if (strict_) return FakeResult::Error(errors::Errorf("fake: no answer for {:?}", s.text));
  return DefaultAnswer(s.text);
}

errors::Result<std::unique_ptr<Conn>> FakeServer::Dial(const context::Context& ctx) {
  if (auto err = ctx.Err()) return errors::Fail(err);
  std::lock_guard lk(mu_);
  if (dialErr_) return errors::Fail(dialErr_);
  const int id = ++dials_;
  return std::unique_ptr<Conn>(std::make_unique<FakeConn>(shared_from_this(), id, batches_, node_));
}

std::unique_ptr<Dialer> FakeServer::NewDialer() { return std::make_unique<FakeDialer>(shared_from_this()); }

std::shared_ptr<Pool> FakeServer::NewPool() { return Pool::New(NewDialer()); }

}  // namespace mysql
