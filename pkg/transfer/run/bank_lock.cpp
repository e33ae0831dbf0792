#include "pkg/transfer/run/bank_lock.h"

#include <algorithm>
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
#include "pkg/transfer/txn/xa_id.h"
#include "pkg/transfer/txn/xa_settle.h"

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
    const std::time_t since = Clock::TimeT(ClockOf(ctx)->WallNow()) - static_cast<std::time_t>(*idle);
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

namespace {

std::string LockNameOf(std::string_view what) {
  if (kPrefix.size() + what.size() <= kMaxLockName) return fmt::format("{}{}", kPrefix, what);
  return fmt::format("{}{:016x}", kPrefix, text::Fnv1a(what));
}

}  // namespace

std::string BankLockName(std::string_view database) { return LockNameOf(BankName(database)); }

std::string ShareLockName(std::string_view database, int64_t index) {
  return LockNameOf(fmt::format("{}#{}", BankName(database), index));
}

std::string ShareCountLockName(std::string_view database, int64_t index, int64_t count) {
  return LockNameOf(fmt::format("{}#{}/{}", BankName(database), index, count));
}

namespace {

constexpr std::chrono::seconds kLookEvery{1};
constexpr std::chrono::milliseconds kRetakeEvery{250};

std::string HeldByOther(const std::string& bank, const std::string& holder, const std::string& lockName) {
  return fmt::format("another run of this driver holds {} ({}; server lock \"{}\"): one run per bank at a time",
                     bank, holder, lockName);
}

// One statement for all of `names`: `what` of each ("IS_USED_LOCK(?)"), scanned as numbers.
std::vector<std::optional<int64_t>> ScanEach(const context::Context& ctx, mysql::PooledConn& session,
                                             std::string_view what, const std::vector<std::string>& names,
                                             errors::Error& err) {
  std::string query = "SELECT ";
  std::vector<mysql::Arg> args;
  for (size_t i = 0; i < names.size(); i++) {
    query += fmt::format("{}{}", i ? ", " : "", what);
    args.emplace_back(names[i]);
  }
  std::vector<std::optional<int64_t>> out(names.size());
  std::vector<mysql::ScanDest> dest;
  for (auto& o : out) dest.emplace_back(&o);
  err = mysql::Row(session.QueryArgs(ctx, query, args)).ScanInto(dest);
  return out;
}

}  // namespace

std::string BankLock::ShareOfHolder(const context::Context& ctx, mysql::PooledConn& session, int64_t index) {
  std::vector<std::string> counts;
  for (int64_t n = index + 1; n <= kMaxShares; n++) counts.push_back(ShareCountLockName(database_, index, n));
  errors::Error err;
  const auto used = ScanEach(ctx, session, "IS_USED_LOCK(?)", counts, err);
  for (size_t k = 0; !err && k < used.size(); k++) {
    const int64_t n = index + 1 + static_cast<int64_t>(k);
    if (!used[k] || (index == claim_.share.index && n == claim_.share.count)) continue;  // this run's own
    return fmt::format("share {}/{}", index, n);
  }
  return fmt::format("share {}", index);
}

// Why `name` was refused on `node`: who holds it, and the rule it breaks.
std::string BankLock::Refusal(const context::Context& ctx, mysql::PooledConn& session, const std::string& node,
                              const std::string& name) {
  std::optional<uint64_t> holder;
  if (session.QueryRow(ctx, "SELECT IS_USED_LOCK(?)", name).Scan(holder)) holder.reset();
  const std::string who = Holder(ctx, session, holder, node);
  if (claim_.share.Whole()) return HeldByOther(bank_, who, name);
  const Share& mine = claim_.share;
  // Its count's lock is taken first: a holder of it runs this very share.
  if (name == ShareCountLockName(database_, mine.index, mine.count)) {
    return fmt::format("another run of this driver holds share {} of {} ({}; server lock \"{}\"): one run per share "
                       "at a time",
                       mine.Text(), bank_, who, name);
  }
  return fmt::format("a run of {} of {} is going ({}; server lock \"{}\"): the shares of one bank are shares of one "
                     "count, and this run is share {}",
                     ShareOfHolder(ctx, session, mine.index), bank_, who, name, mine.Text());
}

errors::Error BankLock::Conflicts(const context::Context& ctx, mysql::PooledConn& session, const std::string& node) {
  std::vector<std::string> indexes;
  for (int64_t i = 0; i < kMaxShares; i++) indexes.push_back(ShareLockName(database_, i));
  std::vector<std::string> names = indexes;
  const Share& mine = claim_.share;
  if (!mine.Whole()) {
    names.push_back(BankLockName(database_));
    for (int64_t i = 0; i < mine.count; i++) names.push_back(ShareCountLockName(database_, i, mine.count));
  }
  errors::Error err;
  const auto used = ScanEach(ctx, session, "IS_USED_LOCK(?)", names, err);
  if (err) {
    return errors::Wrapf(err, "the shares of {} could not be looked at on {}: {}", bank_, node, err);
  }
  const auto holderOf = [&](size_t k) {
    return Holder(ctx, session, used[k] ? std::optional<uint64_t>(static_cast<uint64_t>(*used[k])) : std::nullopt,
                  node);
  };
  if (mine.Whole()) {
    for (int64_t i = 0; i < kMaxShares; i++) {
      if (!used[i]) continue;
      return errors::Errorf("a run of {} of {} is going ({}; server lock \"{}\"): the whole bank is taken only while "
                            "no share of it runs",
                            ShareOfHolder(ctx, session, i), bank_, holderOf(i), indexes[i]);
    }
    return {};
  }
  const size_t whole = indexes.size();
  if (used[whole]) {
    return errors::New(fmt::format("another run of this driver holds {} ({}; server lock \"{}\"): a share runs only "
                                   "beside the other shares of its count, never beside a run of the whole bank or a "
                                   "prepare",
                                   bank_, holderOf(whole), names[whole]));
  }
  for (int64_t i = 0; i < kMaxShares; i++) {
    if (i == mine.index || !used[i]) continue;
    // An index of this count whose holder holds it for this count too is a sibling.
    if (i < mine.count && used[whole + 1 + i]) continue;
    return errors::Errorf("a run of {} of {} is going ({}; server lock \"{}\"): the shares of one bank are shares of "
                          "one count, and this run is share {}",
                          ShareOfHolder(ctx, session, i), bank_, holderOf(i), indexes[i], mine.Text());
  }
  return {};
}

errors::Error BankLock::TakeRest(const context::Context& ctx, mysql::PooledConn& session, const std::string& node,
                                 size_t from) {
  for (size_t k = from; k < names_.size(); k++) {
    std::optional<int64_t> got;
    if (errors::Error err = session.QueryRow(ctx, "SELECT GET_LOCK(?, 0)", names_[k]).Scan(got)) {
      return errors::Wrapf(err, "taking the lock \"{}\" on {} failed: {}", names_[k], node, err);
    }
    if (!got || *got != 1) return errors::New(Refusal(ctx, session, node, names_[k]));
  }
  return Conflicts(ctx, session, node);
}

errors::Error BankLock::Look(const context::Context& ctx, Held& h) {
  if (!h.lost) {
    // Who the server says holds each name: this session, by the id of its handshake.
    errors::Error err;
    const auto holders = ScanEach(ctx, h.session, "IS_USED_LOCK(?)", names_, err);
    const uint64_t mine = h.session.SessionId();
    if (!err && std::ranges::all_of(holders, [mine](const std::optional<int64_t>& id) {
          return id && static_cast<uint64_t>(*id) == mine;
        })) {
      return {};
    }
    if (ctx.Done()) return {};
    h.lost = true;
    h.lostSession = mine;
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
  if (session->QueryRow(ctx, "SELECT GET_LOCK(?, 0)", names_.front()).Scan(got) || !got) {
    session->Discard();
    return {};
  }
  errors::Error refused;
  if (*got != 1) {
    std::optional<uint64_t> holder;
    if (session->QueryRow(ctx, "SELECT IS_USED_LOCK(?)", names_.front()).Scan(holder)) holder.reset();
    // The session that lost it, still there on the same server (its answer went astray, or the
    // server has not yet seen it close): this run's, on its way out; taken on a later look.
    if (holder && *holder == h.lostSession && !ServerStartedSince(ctx, *session, h.lostOpened)) {
      session->Discard();
      return {};
    }
    refused = errors::New(Refusal(ctx, *session, h.node, names_.front()));
  } else {
    refused = TakeRest(ctx, *session, h.node, 1);
  }
  if (refused) {
    // Whatever it took goes with it.
    session->Discard();
    session->Close();
    if (ctx.Done()) return {};
    return NewUnavailable("another run of this driver took the bank while this run's lock was lost",
                          refused.Message());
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

namespace {

// The locks a run takes, in order: the bank's, or a share's count then its index (a second run of
// the share is refused at the count, before it holds the index); then the XA tag's, if any.
std::vector<std::string> LockNamesOf(std::string_view database, const BankClaim& claim) {
  std::vector<std::string> names;
  if (claim.share.Whole()) {
    names = {BankLockName(database)};
  } else {
    names = {ShareCountLockName(database, claim.share.index, claim.share.count),
             ShareLockName(database, claim.share.index)};
  }
  if (!claim.xaTag.empty()) names.push_back(XaTagLockName(claim.xaTag));
  return names;
}

}  // namespace

std::string BankLock::AlreadyHeld(const context::Context& ctx, mysql::PooledConn& session, const std::string& node) {
  std::optional<uint64_t> holder;
  if (session.QueryRow(ctx, "SELECT IS_USED_LOCK(?)", names_.front()).Scan(holder)) holder.reset();
  // Our own session on an earlier address of the same server (127.0.0.1:P and localhost:P): the
  // holder's id is one of ours, and both addresses say they are the same host and port. Ids alone
  // could match on two servers, each counting its own.
  for (Held& h : held_) {
    if (!holder || h.session.SessionId() != *holder) continue;
    const std::string here = ServerIdentity(ctx, session);
    if (here.empty() || here != ServerIdentity(ctx, h.session)) continue;
    return fmt::format(
        "the DSN names one server twice: {} and {} are the same server ({}) (the lock for {} taken through the "
        "first refuses the second); name each node of the cluster once",
        h.node, node, here, bank_);
  }
  return Refusal(ctx, session, node, names_.front());
}

errors::Result<std::unique_ptr<BankLock>> TakeBankLock(const context::Context& ctx, std::string_view database,
                                                       std::vector<LockNode> nodes, const BankClaim& claim) {
  const logging::Logger logger = logutils::FromContext(ctx).WithoutStack();
  auto lock = std::make_unique<BankLock>();
  lock->database_ = std::string(database);
  lock->bank_ = BankName(database);
  lock->claim_ = claim;
  lock->names_ = LockNamesOf(database, claim);
  lock->lockName_ = claim.xaTag.empty() ? lock->names_.back() : lock->names_[lock->names_.size() - 2];
  const std::string& lockName = lock->lockName_;  // the one a user is told of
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
    const errors::Error err = session->QueryRow(ctx, "SELECT GET_LOCK(?, 0)", lock->names_.front()).Scan(got);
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
    // What was taken on the nodes before goes with `lock`; what this session took, with it.
    const auto refuse = [&](errors::Error why) {
      session->Discard();
      session->Close();
      node.pool->Close();
      return errors::Fail(std::move(why));
    };
    if (*got != 1) return refuse(errors::New(lock->AlreadyHeld(ctx, *session, node.name)));
    if (errors::Error refused = lock->TakeRest(ctx, *session, node.name, 1)) {
      return refuse(ctx.Err() ? ctx.Err() : std::move(refused));
    }
    lock->held_.push_back({node.name, node.pool, std::move(*session)});
  }
  if (reached == 0 && firstUnreachable) {
    return errors::Fail(errors::NewWithPayload(firstUnreachable.Message(), BankLockUnreachable{}, firstUnreachable));
  } else if (firstUnreachable) {
    logger.Warn("A node could not be reached to take the lock: another run of this driver may start there.",
                {logging::String("lock", lockName), logging::Err(firstUnreachable)});
  }
  return lock;
}

}  // namespace transfer
