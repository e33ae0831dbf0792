#include "pkg/mysql/maria_conn.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <errmsg.h>
#include <mysql.h>

#include "pkg/context/activity.h"
#include "pkg/mysql/errors.h"
#include "pkg/mysql/library.h"
#include "pkg/mysql/node_choice.h"

namespace mysql {
namespace {

struct ResultDeleter {
  void operator()(MYSQL_RES* r) const { mysql_free_result(r); }
};
using ResultPtr = std::unique_ptr<MYSQL_RES, ResultDeleter>;

struct HandleDeleter {
  void operator()(MYSQL* m) const { mysql_close(m); }
};
using HandlePtr = std::unique_ptr<MYSQL, HandleDeleter>;

class MariaRows final : public RowSource {
 public:
  explicit MariaRows(ResultPtr res) : res_(std::move(res)) {
    const unsigned n = mysql_num_fields(res_.get());
    const MYSQL_FIELD* fields = mysql_fetch_fields(res_.get());
    columns_.reserve(n);
    for (unsigned i = 0; i < n; ++i) columns_.emplace_back(fields[i].name, fields[i].name_length);
  }
  const std::vector<std::string>& Columns() const override { return columns_; }
  bool Next() override {
    row_ = mysql_fetch_row(res_.get());
    lengths_ = row_ ? mysql_fetch_lengths(res_.get()) : nullptr;
    return row_ != nullptr;
  }
  std::optional<std::string_view> Field(size_t i) const override {
    if (!row_ || i >= columns_.size() || row_[i] == nullptr) return std::nullopt;
    return std::string_view(row_[i], lengths_[i]);
  }

 private:
  ResultPtr res_;
  std::vector<std::string> columns_;
  MYSQL_ROW row_ = nullptr;
  unsigned long* lengths_ = nullptr;
};

// The client library's own error numbers. It refuses a server error that carries a number from
// these ranges (reporting CR_MALFORMED_PACKET instead, see ServerErrorInPacket), so a number in
// them is always the client's.
bool IsClientError(unsigned n) {
  return n == 0 || (n >= CR_MIN_ERROR && n <= CR_MYSQL_LAST_ERROR) ||
         (n >= CER_MIN_ERROR && n <= CR_MARIADB_LAST_ERROR);
}

// A server that sends an error numbered like a client error (5013 for a snapshot that is too old
// is one) gets "malformed packet" from the library, which keeps the session usable and the error
// packet in its read buffer: 0xFF, the number (2 bytes, little-endian), '#', the SQL state (5),
// and the message, which the library ends with a NUL. Recovers that error, or returns an empty one.
errors::Error ServerErrorInPacket(MYSQL* m) {
  if (mysql_errno(m) != CR_MALFORMED_PACKET || static_cast<int>(mysql_get_socket(m)) < 0) return {};
  const NET& net = m->net;
  const unsigned char* p = net.read_pos;
  if (p == nullptr || net.buff == nullptr || p < net.buff || p + 9 > net.buff_end) return {};
  if (p[0] != 0xFF || p[3] != '#') return {};
  const unsigned number = p[1] | (p[2] << 8);
  const unsigned char* msg = p + 9;
  const size_t room = std::min<size_t>(static_cast<size_t>(net.buff_end - msg), MYSQL_ERRMSG_SIZE);
  const void* nul = std::memchr(msg, 0, room);
  if (nul == nullptr) return {};
  return NewServerError(static_cast<uint16_t>(number),
                        std::string(reinterpret_cast<const char*>(p + 4), 5),
                        std::string(reinterpret_cast<const char*>(msg),
                                    static_cast<const unsigned char*>(nul) - msg));
}

errors::Error LastError(MYSQL* m) {
  if (auto recovered = ServerErrorInPacket(m)) return recovered;
  const unsigned n = mysql_errno(m);
  if (IsClientError(n)) return NewClientError(n, n == 0 ? "unknown error" : mysql_error(m));
  return NewServerError(static_cast<uint16_t>(n), mysql_sqlstate(m), mysql_error(m));
}

class MariaConn final : public Conn {
 public:
  MariaConn(HandlePtr m, bool hasReadTimeout, bool batches, std::string node)
      : m_(std::move(m)), hasReadTimeout_(hasReadTimeout), batches_(batches), node_(std::move(node)) {
    // A descriptor of our own for the cancelling thread: the library may close its own when the
    // connection fails, and the number could then name someone else's socket.
    const int fd = static_cast<int>(mysql_get_socket(m_.get()));
    fd_ = fd >= 0 ? fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
    sessionId_ = mysql_thread_id(m_.get());
  }
  ~MariaConn() override {
    m_.reset();
    if (fd_ >= 0) ::close(fd_);
  }

  errors::Result<ExecResult> ExecArgs(const context::Context& ctx, std::string_view query,
                                      std::span<const Arg> args) override {
    auto r = Run(ctx, query, args);
    if (!r) return errors::Fail(r.error());
    return r->exec;
  }

  errors::Result<Rows> QueryArgs(const context::Context& ctx, std::string_view query,
                                 std::span<const Arg> args) override {
    auto r = Run(ctx, query, args);
    if (!r) return errors::Fail(r.error());
    if (!r->res) return Rows::FromTable({});  // a statement without a result set
    return Rows(std::make_unique<MariaRows>(std::move(r->res)));
  }

  errors::Error StreamArgs(const context::Context& ctx, std::string_view query, std::span<const Arg> args,
                           const RowVisitor& visit) override {
    // Cancellation first: once a run is stopped, a session that its shutdown broke reports the
    // stop, not a closed connection that callers would log as a failure of their own.
    if (auto err = ctx.Err()) return err;
    if (broken_) return ErrConnDone();
    auto text = BindText(query, args);
    if (!text) return text.error();
    const context::Doing doing = context::Note(ctx, query);

    MYSQL* m = m_.get();
    errors::Error visitErr;
    bool failed = false;
    interrupted_.store(false);
    {
      // Registered for the whole read: the rows come off the socket while `visit` runs.
      context::CancelCallback cb = OnCancelShutdown(ctx);
      failed = RealQuery(*text);
      if (!failed && mysql_field_count(m) > 0) {
        ResultPtr res(mysql_use_result(m));
        failed = !res;
        if (res) {
          Rows rows(std::make_unique<StreamRows>(*this, std::move(res)));
          visitErr = visit(rows);
          // Reads what `visit` left, so that the session is ready for the next statement.
          rows.Close();
          failed = mysql_errno(m) != 0;
        }
      } else if (!failed) {
        Rows none = Rows::FromTable({});
        visitErr = visit(none);
      }
      if (!failed) failed = DrainMoreResults();
    }
    if (interrupted_.load()) {
      broken_ = true;
      if (visitErr) return visitErr;
      if (failed) return context::Canceled();
      return {};
    }
    if (visitErr) {
      if (failed) (void)Failure();  // marks a session whose connection failed meanwhile; the visit's error wins
      return visitErr;
    }
    if (failed) return Failure();
    return {};
  }

  std::vector<Reply> BatchArgs(const context::Context& ctx, std::span<const Statement> batch) override {
    if (!batches_ || batch.size() < 2) return Conn::BatchArgs(ctx, batch);
    std::vector<Reply> replies(batch.size());
    // The reply at `from` fails with `err`; the server ran none of those after it.
    const auto failFrom = [&](size_t from, const errors::Error& err) {
      replies[from].err = err;
      for (size_t i = from + 1; i < replies.size(); ++i) replies[i].err = ErrNotRun();
    };
    if (auto err = ctx.Err()) {  // before broken_: see StreamArgs
      failFrom(0, err);
      return replies;
    }
    if (broken_) {
      failFrom(0, ErrConnDone());
      return replies;
    }
    std::string text;
    for (const Statement& st : batch) {
      auto one = BindText(st.query, st.args);
      // Nothing is sent yet: one by one, the statements before it still run, as they would alone.
      if (!one) return Conn::BatchArgs(ctx, batch);
      if (!text.empty()) text += ';';
      text += *one;
    }
    // A wait is most likely the last statement's: the earlier ones take locks, the later ones wait.
    const context::Doing doing = context::Note(ctx, batch.back().query);

    MYSQL* m = m_.get();
    size_t read = 0;  // replies read
    bool failed = false;
    interrupted_.store(false);
    {
      context::CancelCallback cb = OnCancelShutdown(ctx);
      failed = RealQuery(text, true);
      while (!failed) {
        Reply& r = replies[read];
        if (mysql_field_count(m) > 0) {
          ResultPtr res(mysql_store_result(m));
          if (!res) {
            failed = true;
            break;
          }
          r.rows = Rows(std::make_unique<MariaRows>(std::move(res)));
        } else {
          r.rows = Rows::FromTable({});
          r.exec = {mysql_affected_rows(m), mysql_insert_id(m)};
        }
        if (++read == batch.size()) {
          failed = DrainMoreResults();
          if (failed) --read;  // the last statement's further results failed: it did
          break;
        }
        const int next = mysql_more_results(m) ? mysql_next_result(m) : -1;
        if (next < 0) break;
        failed = next > 0;
      }
    }
    if (interrupted_.load()) broken_ = true;
    if (failed) {
      failFrom(read, interrupted_.load() ? context::Canceled() : Failure());
    } else if (read < batch.size()) {
      // The server ended the batch early without an error: what it did with the rest is unknown.
      broken_ = true;
      failFrom(read, NewBadConn(errors::New("the server answered fewer statements than the packet held")));
    }
    return replies;
  }

  bool BatchesStatements() const override { return batches_; }

  bool Reusable() const override { return !broken_ && !(Status() & SERVER_STATUS_IN_TRANS); }

  bool Alive() override {
    if (broken_ || fd_ < 0) return false;
    // An idle session has nothing to read; EOF or an unexpected packet means the server is done.
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
  }

  uint64_t SessionId() const override { return sessionId_; }
  std::string Node() const override { return node_; }

 private:
  struct Outcome {
    ResultPtr res;
    ExecResult exec;
  };

  // Rows read off the socket one at a time (mysql_use_result); freeing them reads what is left.
  class StreamRows final : public RowSource {
   public:
    StreamRows(MariaConn& conn, ResultPtr res) : conn_(conn), rows_(std::move(res)) {}
    const std::vector<std::string>& Columns() const override { return rows_.Columns(); }
    bool Next() override {
      if (rows_.Next()) return true;
      MYSQL* m = conn_.m_.get();
      if (mysql_errno(m) != 0) err_ = conn_.interrupted_.load() ? context::Canceled() : conn_.Failure();
      return false;
    }
    std::optional<std::string_view> Field(size_t i) const override { return rows_.Field(i); }
    errors::Error Err() const override { return err_; }

   private:
    MariaConn& conn_;
    MariaRows rows_;
    errors::Error err_;
  };

  context::CancelCallback OnCancelShutdown(const context::Context& ctx) {
    return ctx.OnCancel([this] {
      interrupted_.store(true);
      if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    });
  }

  errors::Result<std::string> BindText(std::string_view query, std::span<const Arg> args) {
    return Bind(
        query, args, [this](std::string& out, std::string_view in) { Escape(out, in); },
        Status() & SERVER_STATUS_NO_BACKSLASH_ESCAPES);
  }

  // Further results (procedures, compound statements) must be read before the next statement.
  // True when one of them failed.
  bool DrainMoreResults() {
    MYSQL* m = m_.get();
    while (mysql_more_results(m)) {
      const int r = mysql_next_result(m);
      if (r > 0) return true;
      if (r < 0) break;
      ResultPtr extra(mysql_store_result(m));
      if (!extra && mysql_field_count(m) > 0) return true;
    }
    return false;
  }

  unsigned Status() const {
    unsigned status = 0;
    mariadb_get_infov(m_.get(), MARIADB_CONNECTION_SERVER_STATUS, &status);
    return status;
  }

  void Escape(std::string& out, std::string_view in) {
    const size_t at = out.size();
    out.resize(at + in.size() * 2 + 1);
    const unsigned long n = mysql_real_escape_string(m_.get(), out.data() + at, in.data(), in.size());
    if (n == static_cast<unsigned long>(-1)) {
      out.resize(at);
      EscapeText(out, in, Status() & SERVER_STATUS_NO_BACKSLASH_ESCAPES);
      return;
    }
    out.resize(at + n);
  }

  // Sends a statement and waits for the first byte of its answer. The library reads with
  // MSG_DONTWAIT, so a reply that is not there yet costs it a recv that fails, a poll and the recv
  // again; waiting here first leaves it the one recv. True when the send failed.
  //
  // For a packet of several statements the wait lasts until more than the smallest OK packet has
  // come: the server sends each reply as its statement ends, and waking for the first alone
  // (BEGIN's, say) costs a sleep more. Any outcome sends more than that (a second reply, or an
  // error packet, at least 13 bytes), and a closed socket ends the wait anyway.
  bool SendAndWait(std::string_view text, bool several) {
    MYSQL* m = m_.get();
    if (mysql_send_query(m, text.data(), text.size()) != 0) return true;
    // With a read timeout the library's own wait keeps it; a shutdown by the cancelling thread
    // ends this wait too (POLLHUP).
    if (fd_ < 0 || hasReadTimeout_) return false;
    constexpr int kSmallestOk = 11;
    const int lowWater = kSmallestOk + 1, one = 1;
    several = several && ::setsockopt(fd_, SOL_SOCKET, SO_RCVLOWAT, &lowWater, sizeof lowWater) == 0;
    pollfd p{fd_, POLLIN, 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    // The library's own waits are for one reply at a time, of any size: a session whose socket
    // kept the mark could wait for ever, so it is not used again.
    if (several && ::setsockopt(fd_, SOL_SOCKET, SO_RCVLOWAT, &one, sizeof one) != 0) broken_ = true;
    return false;
  }

  // Runs a statement (or a packet of several): send, wait, read the first answer's head. True
  // when it failed.
  bool RealQuery(std::string_view text, bool several = false) {
    if (SendAndWait(text, several)) return true;
    return mysql_read_query_result(m_.get()) != 0;
  }

  // True when the statement failed; the library's error then describes it.
  bool Send(const std::string& text, Outcome& out) {
    MYSQL* m = m_.get();
    if (RealQuery(text)) return true;
    if (mysql_field_count(m) > 0) {
      out.res.reset(mysql_store_result(m));
      if (!out.res) return true;
    }
    out.exec.affected = mysql_affected_rows(m);
    out.exec.lastInsertId = mysql_insert_id(m);
    return DrainMoreResults();
  }

  errors::Result<Outcome> Run(const context::Context& ctx, std::string_view query,
                              std::span<const Arg> args) {
    if (auto err = ctx.Err()) return errors::Fail(err);  // before broken_: see StreamArgs
    if (broken_) return errors::Fail(ErrConnDone());
    auto text = BindText(query, args);
    if (!text) return errors::Fail(text.error());
    const context::Doing doing = context::Note(ctx, query);

    Outcome out;
    bool failed = false;
    interrupted_.store(false);
    {
      context::CancelCallback cb = OnCancelShutdown(ctx);
      failed = Send(*text, out);
    }
    if (interrupted_.load()) {
      // A statement that completed before the shutdown keeps its result; the session is gone.
      broken_ = true;
      if (failed) return errors::Fail(context::Canceled());
      return out;
    }
    if (failed) return errors::Fail(Failure());
    return out;
  }

  errors::Error Failure() {
    errors::Error err = LastError(m_.get());
    const ServerError* se = err.Payload<ServerError>();
    const bool socketGone = static_cast<int>(mysql_get_socket(m_.get())) < 0;
    // A server that ends the session with its error (killed, shutting down) closes the socket
    // behind it; which numbers do so is the caller's to know, the closed socket is ours.
    if (se == nullptr || socketGone || !Alive()) {
      broken_ = true;
      return NewBadConn(err);
    }
    return err;
  }

  HandlePtr m_;
  int fd_ = -1;
  uint64_t sessionId_ = 0;  // taken at the handshake: a failed connection may forget it
  const bool hasReadTimeout_;
  const bool batches_;  // the session takes several statements per packet
  const std::string node_;
  bool broken_ = false;
  std::atomic<bool> interrupted_{false};
};

// Measured at 1024 sessions in bench/README.md.
constexpr unsigned long kNetBufferBytes = 2048;

unsigned Seconds(std::chrono::milliseconds d) {
  return static_cast<unsigned>((d.count() + 999) / 1000);
}

class MariaDialer final : public Dialer {
 public:
  explicit MariaDialer(DSN dsn) : dsn_(std::move(dsn)) {
    if (dsn_.haMode != DSN::HaMode::kSequential || dsn_.endpoints.empty()) return;
    std::vector<std::string> names;
    for (size_t i = 0; i < dsn_.endpoints.size(); i++) names.push_back(dsn_.EndpointName(i));
    writable_ = std::make_unique<SequentialDialer>(std::move(names), [this](const context::Context& ctx, size_t i) {
      return DialOne(ctx, dsn_.endpoints[i].host, dsn_.endpoints[i].port);
    });
  }

  errors::Result<std::unique_ptr<Conn>> Dial(const context::Context& ctx) override {
    if (writable_) return writable_->Dial(ctx);
    if (dsn_.endpoints.size() <= 1) return DialOne(ctx, dsn_.host, dsn_.port);
    // The nodes in the order named: a session goes to the first that answers.
    errors::Error last;
    for (const DSN::Endpoint& ep : dsn_.endpoints) {
      auto conn = DialOne(ctx, ep.host, ep.port);
      if (conn) return conn;
      last = conn.error();
      if (ctx.Err()) break;
    }
    return errors::Fail(last);
  }

 private:
  errors::Result<std::unique_ptr<Conn>> DialOne(const context::Context& ctx, const std::string& host, uint16_t port) {
    InitLibrary();
    if (auto err = ctx.Err()) return errors::Fail(err);
    HandlePtr m(mysql_init(nullptr));
    if (!m) return errors::Fail(errors::New("mysql_init: out of memory"));
    if (auto err = SetOptions(m.get())) return errors::Fail(err);

    const bool tcp = dsn_.network == DSN::Network::kTCP;
    const char* db = dsn_.database.empty() ? nullptr : dsn_.database.c_str();
    MYSQL* ok = mysql_real_connect(m.get(), tcp ? host.c_str() : "localhost",
                                   dsn_.user.c_str(), dsn_.password.c_str(), db,
                                   tcp ? port : 0, tcp ? nullptr : dsn_.socketPath.c_str(),
                                   CLIENT_MULTI_RESULTS | (dsn_.clientFoundRows ? CLIENT_FOUND_ROWS : 0) |
                                       (dsn_.batchStatements ? CLIENT_MULTI_STATEMENTS : 0));
    if (ok == nullptr) return errors::Fail(LastError(m.get()));
    // The attributes went to the server with the handshake; their table would stay for the session's
    // life (measured at 1024 sessions in bench/README.md).
    (void)mysql_options(m.get(), MYSQL_OPT_CONNECT_ATTR_RESET, nullptr);
    // The library may settle for plain text even when TLS is enforced; never let that pass.
    if (dsn_.tls != DSN::TLS::kOff && mysql_get_ssl_cipher(m.get()) == nullptr) {
      return errors::Fail(errors::New("TLS/SSL was requested (tls in the DSN), but the server "
                                      "does not support it"));
    }
    if (!dsn_.collation.empty()) {
      // Both names were checked as plain words when the DSN was read.
      const std::string names = "SET NAMES " + dsn_.charset + " COLLATE " + dsn_.collation;
      if (mysql_real_query(m.get(), names.data(), names.size()) != 0) {
        return errors::Fail(errors::Wrap(LastError(m.get()), "collation in the DSN"));
      }
    }
    // The connect itself cannot be interrupted; a caller that gave up meanwhile gets no session.
    if (auto err = ctx.Err()) return errors::Fail(err);
    return std::make_unique<MariaConn>(std::move(m), dsn_.readTimeout.count() > 0, dsn_.batchStatements,
                                       tcp ? fmt::format("{}:{}", host, port) : dsn_.socketPath);
  }

  errors::Error SetOptions(MYSQL* m) const {
    bool failed = false;
    const auto set = [&](mysql_option o, const void* v) { failed |= mysql_options(m, o, v) != 0; };
    const unsigned protocol = dsn_.network == DSN::Network::kTCP ? MYSQL_PROTOCOL_TCP
                                                                 : MYSQL_PROTOCOL_SOCKET;
    set(MYSQL_OPT_PROTOCOL, &protocol);
    set(MYSQL_SET_CHARSET_NAME, dsn_.charset.c_str());
    // The library's 8 KiB default is held by every session for its life, yet the transfers'
    // statements and replies are a few hundred bytes; a larger packet grows the buffer on demand.
    const unsigned long netBuffer = kNetBufferBytes;
    set(MYSQL_OPT_NET_BUFFER_LENGTH, &netBuffer);
    if (dsn_.maxAllowedPacket > 0) {
      const unsigned long packet = dsn_.maxAllowedPacket;
      set(MYSQL_OPT_MAX_ALLOWED_PACKET, &packet);
    }
    if (dsn_.cleartextPasswords) {
      const my_bool cleartext = *dsn_.cleartextPasswords ? 1 : 0;
      set(MYSQL_ENABLE_CLEARTEXT_PLUGIN, &cleartext);
    }
    const my_bool off = 0, on = 1;
    set(MYSQL_OPT_RECONNECT, &off);
    const unsigned noLocalInfile = 0;
    set(MYSQL_OPT_LOCAL_INFILE, &noLocalInfile);
    const unsigned connectTimeout = Seconds(dsn_.timeout), readTimeout = Seconds(dsn_.readTimeout),
                   writeTimeout = Seconds(dsn_.writeTimeout);
    if (connectTimeout > 0) set(MYSQL_OPT_CONNECT_TIMEOUT, &connectTimeout);
    if (readTimeout > 0) set(MYSQL_OPT_READ_TIMEOUT, &readTimeout);
    if (writeTimeout > 0) set(MYSQL_OPT_WRITE_TIMEOUT, &writeTimeout);
    if (dsn_.tls != DSN::TLS::kOff) {
      set(MYSQL_OPT_SSL_ENFORCE, &on);
      set(MYSQL_OPT_SSL_VERIFY_SERVER_CERT, dsn_.tls == DSN::TLS::kVerify ? &on : &off);
    }
    if (failed) return errors::New("mysql: setting the connection options failed");
    return {};
  }

  DSN dsn_;
  std::unique_ptr<SequentialDialer> writable_;  // for a sequential DSN
};

}  // namespace

std::unique_ptr<Dialer> NewMariaDialer(DSN dsn) { return std::make_unique<MariaDialer>(std::move(dsn)); }

}  // namespace mysql
