// A scripted stand-in for a server, for unit tests of code that talks to MySQL: sessions record
// every statement as sent (placeholders bound), in order, and answer from a script. The real Pool
// runs on top of it (NewPool), so pooling behaves as in production.
//
// FakeServer is thread-safe; each session it hands out is used by one thread at a time.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pkg/mysql/conn.h"
#include "pkg/mysql/pool.h"
#include "pkg/mysql/rows.h"

namespace mysql {

// The answer to one statement.
struct FakeResult {
  Table table;  // no columns: a statement without a result set
  uint64_t affected = 0;
  uint64_t lastInsertId = 0;
  errors::Error err;   // the statement fails with this; ErrBadConn() in its chain breaks the session
  bool block = false;  // waits for the context's cancellation, then fails as an interrupted statement

  static FakeResult Ok(uint64_t affected = 0);
  static FakeResult Rows(std::vector<std::string> columns,
                         std::vector<std::vector<std::optional<std::string>>> rows);
  static FakeResult ServerError(uint16_t number, std::string message = "fake error",
                                std::string sqlState = "HY000");
  static FakeResult Error(errors::Error err);
  // The connection is lost during the statement.
  static FakeResult BadConn();
  // Blocks until cancelled, like a lock wait.
  static FakeResult Block();
};

struct FakeStatement {
  int conn = 0;  // 1 for the first session dialled, 2 for the next, ...
  std::string text;
  int packet = 0;  // statements sent in one packet (Conn::BatchArgs) share a number from 1 on; 0 alone
};

class FakeServer : public std::enable_shared_from_this<FakeServer> {
 public:
  static std::shared_ptr<FakeServer> New();

  // Answers are looked up in this order: the handler; the ordered script (Expect, Push); the
  // rules for exact texts (On), then for prefixes (OnPrefix), the latest first; else the default
  // answer: a success, which for an UPDATE changed one row (the driver only updates rows that are
  // there), or an error when strict.
  using Handler = std::function<std::optional<FakeResult>(const FakeStatement&)>;
  void SetHandler(Handler h);
  // The next statement must be `text` (else it fails with a "fake: unexpected statement" error);
  // without `r` it gets the default answer.
  void Expect(std::string text, std::optional<FakeResult> r = std::nullopt);
  // The next statement, whatever it is, gets `r`.
  void Push(FakeResult r);
  void On(std::string text, FakeResult r);
  void OnPrefix(std::string prefix, FakeResult r);
  // The statements that start with `prefix` are answered by `answer`, after the fixed rules.
  void OnPrefix(std::string prefix, std::function<FakeResult(const FakeStatement&)> answer);
  void SetStrict(bool strict);
  // Dials fail with `err` until called again with an empty error.
  void FailDials(errors::Error err);
  // Sessions dialled from now on take several statements per packet (the DSN's batchStatements):
  // each statement of a batch is answered and recorded on its own, with the batch's packet number.
  void SetBatches(bool batches);
  // Sessions dialled from now on name this node (Conn::Node); none by default.
  void SetNode(std::string node);
  // `f` is told the dial number of every session that ends (closed or dropped), as a server
  // that lets go of what the session held.
  void OnSessionEnd(std::function<void(int conn)> f);

  std::vector<FakeStatement> Statements() const;
  std::vector<std::string> Texts() const;
  std::vector<std::string> TextsOf(int conn) const;
  void ClearStatements();
  // Scripted answers (Expect, Push) not used yet.
  size_t Pending() const;
  int Dials() const;

  // The server's id of the n-th session dialled (Conn::SessionId, what KILL names): 100 + n, so
  // that a statement naming it is not mistaken for the dial number.
  static uint64_t SessionId(int conn) { return 100 + static_cast<uint64_t>(conn); }

  std::unique_ptr<Dialer> NewDialer();
  std::shared_ptr<Pool> NewPool();
  // A session outside any pool.
  errors::Result<std::unique_ptr<Conn>> Dial(const context::Context& ctx);

  // Used by the sessions.
  FakeResult Answer(const FakeStatement& s);
  bool Batches() const;
  int NextPacket();
  void SessionEnded(int conn);

 private:
  struct Scripted {
    std::optional<std::string> text;
    std::optional<FakeResult> r;  // empty: the default answer
  };
  mutable std::mutex mu_;
  Handler handler_;
  std::deque<Scripted> script_;
  std::vector<std::pair<std::string, FakeResult>> exact_, prefix_;
  std::vector<std::pair<std::string, std::function<FakeResult(const FakeStatement&)>>> computed_;
  bool strict_ = false;
  errors::Error dialErr_;
  int dials_ = 0;
  bool batches_ = false;
  std::string node_;
  std::function<void(int)> onEnd_;
  int packets_ = 0;
  std::vector<FakeStatement> sent_;
};

}  // namespace mysql
