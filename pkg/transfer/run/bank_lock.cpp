#include "pkg/transfer/run/bank_lock.h"

#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>

#include <fmt/format.h>

#include "pkg/logutils/ctx.h"
#include "pkg/mysql/errors.h"
#include "pkg/text/fnv1a.h"

namespace transfer {

namespace {

constexpr std::string_view kPrefix = "transfer:";
// MySQL refuses longer user lock names (error 3057); MariaDB takes them, but one rule is simpler.
constexpr size_t kMaxLockName = 64;
// The server's largest idle timeout (a year): the lock's session sends nothing for the whole run,
// and a server that closed it after its default 8 hours would release the lock under the run.
constexpr std::string_view kKeepIdle = "SET SESSION wait_timeout = 31536000";

bool ServerSaid(const errors::Error& err) { return errors::As<mysql::ServerError>(err) != nullptr; }

// "session 42 on 127.0.0.1:3306, since 12:01:07, client 127.0.0.1:51234": what the server says of
// the holder; the parts it does not say are left out (the process list may be closed to this user,
// or the holder gone meanwhile).
std::string Holder(const context::Context& ctx, mysql::PooledConn& session, std::optional<uint64_t> id,
                   const std::string& node) {
  if (!id) return "on " + node;
  std::string out = fmt::format("session {} on {}", *id, node);
  std::optional<std::string> host;
  std::optional<int64_t> idle;
  // The holder sends nothing once it has the lock, so its time in the current state is the lock's age.
  if (session.QueryRow(ctx, "SELECT HOST, TIME FROM information_schema.PROCESSLIST WHERE ID = ?", *id)
          .Scan(host, idle)) {
    return out;
  }
  if (idle) {
    const std::time_t since = std::time(nullptr) - static_cast<std::time_t>(*idle);
    std::tm tm{};
    localtime_r(&since, &tm);
    char text[16];
    if (std::strftime(text, sizeof text, "%H:%M:%S", &tm) > 0) out += fmt::format(", since {}", text);
  }
  if (host && !host->empty()) out += fmt::format(", client {}", *host);
  return out;
}

// What a server says it is: "<hostname>:<port>", empty when it will not say.
std::string ServerIdentity(const context::Context& ctx, mysql::PooledConn& session) {
  std::optional<std::string> host, port;
  if (session.QueryRow(ctx, "SELECT @@hostname, @@port").Scan(host, port) || !host || !port) return "";
  return fmt::format("{}:{}", *host, *port);
}

}  // namespace

std::string BankName(std::string_view database) { return fmt::format("{}.accounts", database); }

std::string BankLockName(std::string_view database) {
  const std::string bank = BankName(database);
  if (kPrefix.size() + bank.size() <= kMaxLockName) return fmt::format("{}{}", kPrefix, bank);
  return fmt::format("{}{:016x}", kPrefix, text::Fnv1a(bank));
}

BankLock::~BankLock() {
  for (Held& h : held_) {
    h.session.Discard();
    h.session.Close();
    h.pool->Close();
  }
}

std::vector<std::string> BankLock::Nodes() const {
  std::vector<std::string> out;
  for (const Held& h : held_) out.push_back(h.node);
  return out;
}

errors::Result<std::unique_ptr<BankLock>> TakeBankLock(const context::Context& ctx, std::string_view database,
                                                       std::vector<LockNode> nodes) {
  const logging::Logger logger = logutils::FromContext(ctx).WithoutStack();
  const std::string bank = BankName(database);
  const std::string lockName = BankLockName(database);
  auto lock = std::make_unique<BankLock>();
  errors::Error firstUnreachable;
  size_t reached = 0;
  for (LockNode& node : nodes) {
    auto unreachable = [&](const errors::Error& err) {
      if (!firstUnreachable) firstUnreachable = errors::Wrapf(err, "node {}: {}", node.name, err);
      node.pool->Close();
    };
    auto session = node.pool->Get(ctx);
    if (!session) {
      if (ctx.Err()) return errors::Fail(ctx.Err());
      unreachable(session.error());
      continue;
    }
    (void)session->Exec(ctx, kKeepIdle);  // a server without the variable still holds the lock
    std::optional<int64_t> got;
    const errors::Error err = session->QueryRow(ctx, "SELECT GET_LOCK(?, 0)", lockName).Scan(got);
    if (err && !ServerSaid(err)) {
      if (ctx.Err()) return errors::Fail(ctx.Err());
      unreachable(err);
      continue;
    }
    reached++;
    if (err || !got) {
      logger.Warn("The server takes no user lock: another run of this driver on the same bank is not kept out.",
                  {logging::String("node", node.name), logging::String("lock", lockName), logging::Err(err)});
      session->Close();
      node.pool->Close();
      continue;
    }
    if (*got != 1) {
      // What was taken on the nodes before goes with `lock`.
      std::optional<uint64_t> holder;
      if (session->QueryRow(ctx, "SELECT IS_USED_LOCK(?)", lockName).Scan(holder)) holder.reset();
      // Our own session on an earlier address of the same server (127.0.0.1:P and localhost:P): the
      // holder's id is one of ours, and both addresses say they are the same host and port. Ids
      // alone could match on two servers, each counting its own.
      for (auto& h : lock->held_) {
        if (!holder || h.session.SessionId() != *holder) continue;
        const std::string here = ServerIdentity(ctx, *session);
        if (here.empty() || here != ServerIdentity(ctx, h.session)) continue;
        return errors::Fail(errors::Errorf(
            "the DSN names one server twice: {} and {} are the same server ({}) (the lock for {} taken through the "
            "first refuses the second); name each node of the cluster once",
            h.node, node.name, here, bank));
      }
      return errors::Fail(errors::Errorf("another run of this driver holds {} ({}; server lock \"{}\"): one run "
                                         "per bank at a time",
                                         bank, Holder(ctx, *session, holder, node.name), lockName));
    }
    lock->held_.push_back({node.name, node.pool, std::move(*session)});
  }
  if (reached == 0 && firstUnreachable) {
    return errors::Fail(errors::NewWithPayload(firstUnreachable.Message(), BankLockUnreachable{}, firstUnreachable));
  }
  if (firstUnreachable) {
    logger.Warn("A node could not be reached to take the lock: another run of this driver may start there.",
                {logging::String("lock", lockName), logging::Err(firstUnreachable)});
  }
  return lock;
}

}  // namespace transfer
