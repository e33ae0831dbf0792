#include "pkg/transfer/run/bank_lock.h"

#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>

#include <fmt/format.h>

#include "pkg/logutils/ctx.h"
#include "pkg/mysql/errors.h"
#include "pkg/text/fnv1a.h"
#include "pkg/transfer/core/clock.h"
#include "pkg/transfer/failure/failure.h"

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

namespace {

constexpr std::chrono::seconds kLookEvery{1};
constexpr std::chrono::milliseconds kRetakeEvery{250};

std::string HeldByOther(const std::string& bank, const std::string& holder, const std::string& lockName) {
  return fmt::format("another run of this driver holds {} ({}; server lock \"{}\"): one run per bank at a time",
                     bank, holder, lockName);
}

}  // namespace

namespace {

// Whether the server on `session` started after `openedAt`: it then holds no session of before.
// A server that will not say is taken as the same.
bool StartedSince(const context::Context& ctx, mysql::PooledConn& session, std::chrono::steady_clock::time_point at) {
  std::optional<int64_t> uptime;
  if (session.QueryRow(ctx, "SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS WHERE VARIABLE_NAME = "
                            "'UPTIME'")
          .Scan(uptime) ||
      !uptime) {
    return false;
  }
  return std::chrono::seconds(*uptime + 2) < mysql::SessionAge(at);
}

}  // namespace

errors::Error BankLock::Look(const context::Context& ctx, Held& h) {
  if (!h.lost) {
    std::optional<uint64_t> holder;
    const errors::Error err = h.session.QueryRow(ctx, "SELECT IS_USED_LOCK(?)", lockName_).Scan(holder);
    if (!err && holder && *holder == h.session.SessionId()) return {};
    if (ctx.Done()) return {};
    h.lost = true;
    h.lostSession = h.session.SessionId();
    h.lostOpened = h.session.OpenedAt();
    h.session.Discard();
    h.session.Close();
    logutils::FromContext(ctx).WithoutStack().Warn(
        "The bank's lock was lost with its session; it is taken again before transfers go on.",
        {logging::String("node", h.node), logging::String("lock", lockName_), logging::Err(err)});
  }
  auto session = h.pool->Get(ctx);
  if (!session) return {};  // not reachable yet: tried again
  (void)session->Exec(ctx, kKeepIdle);
  std::optional<int64_t> got;
  if (session->QueryRow(ctx, "SELECT GET_LOCK(?, 0)", lockName_).Scan(got) || !got) {
    session->Discard();
    return {};
  }
  if (*got != 1) {
    std::optional<uint64_t> holder;
    if (session->QueryRow(ctx, "SELECT IS_USED_LOCK(?)", lockName_).Scan(holder)) holder.reset();
    // The session that lost it, still there on the same server (its answer went astray, or the
    // server has not yet seen it close): ours; it goes, and the lock is taken on a later look.
    if (holder && *holder == h.lostSession && !StartedSince(ctx, *session, h.lostOpened)) {
      session->Discard();
      return {};
    }
    return NewUnavailable("another run of this driver took the bank while this run's lock was lost",
                          HeldByOther(bank_, Holder(ctx, *session, holder, h.node), lockName_));
  }
  h.session = std::move(*session);
  h.lost = false;
  logutils::FromContext(ctx).WithoutStack().Info("The bank's lock is held again.",
                                                 {logging::String("node", h.node)});
  return {};
}

void BankLock::Suspect(TransferGate& gate) {
  std::lock_guard lk(mu_);
  if (suspected_ || held_.empty()) return;
  suspected_ = true;
  gate.Hold();
}

errors::Error BankLock::Watch(const context::Context& ctx, TransferGate& gate) {
  if (held_.empty()) return {};
  const std::shared_ptr<const Clock> clock = ClockOf(ctx);
  bool gateHeld = false;  // by the watch itself, while no node holds the lock
  auto nextLook = clock->Now();
  const auto release = [&] {
    if (gateHeld) gate.Release();
    std::lock_guard lk(mu_);
    if (suspected_) gate.Release();
    suspected_ = false;
  };
  for (;;) {
    bool suspected = false;
    {
      std::lock_guard lk(mu_);
      suspected = suspected_;
    }
    bool anyLost = false;
    if (suspected || clock->Now() >= nextLook) {
      nextLook = clock->Now() + kLookEvery;
      size_t lost = 0;
      for (Held& h : held_) {
        if (errors::Error other = Look(ctx, h)) {
          release();
          return other;
        }
        if (h.lost) lost++;
      }
      anyLost = lost > 0;
      // Every node lost: no transfer may start until one holds the lock again. A node that is
      // down while others hold it keeps no transfer of the others waiting.
      const bool hold = lost == held_.size();
      if (hold && !gateHeld) gate.Hold();
      if (!hold && gateHeld) gate.Release();
      gateHeld = hold;
      {
        std::lock_guard lk(mu_);
        if (suspected_) gate.Release();
        suspected_ = false;
      }
    }
    if (ctx.Done()) {
      release();
      return {};
    }
    if (!clock->SleepFor(ctx, anyLost ? kRetakeEvery : std::chrono::milliseconds(100))) {
      release();
      return {};
    }
  }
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
  lock->bank_ = bank;
  lock->lockName_ = lockName;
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
      return errors::Fail(errors::New(HeldByOther(bank, Holder(ctx, *session, holder, node.name), lockName)));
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
