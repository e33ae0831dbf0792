#include "pkg/transfer/txn/xa_settle.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "pkg/transfer/core/clock.h"
#include "pkg/transfer/failure/backoff.h"
#include "pkg/transfer/failure/failure.h"
#include "pkg/transfer/failure/server_errors.h"
#include "pkg/transfer/txn/shard_xa.h"
#include "pkg/transfer/txn/xa_listing.h"

namespace transfer {

namespace {

// In the error of an attempt that waited on the server, which a later attempt may get past: a
// session that may still run a statement on the branch is not gone yet, or a session still holds
// the branch.
struct StillHeld {};

class Settling {
 public:
  Settling(const context::Context& ctx, mysql::Pool& db, const SettleRequest& req)
      : ctx_(ctx), db_(db), req_(req), literal_(XaIdLiteral(req.id)) {
    sessions_.push_back(req.sessionId);
  }

  errors::Result<BranchEnd> Attempt() {
    auto conn = db_.Get(ctx_);
    if (!conn) return errors::Fail(errors::Wrap(conn.error(), "new connection failed"));
    // Only the node that prepared the branch can prove how it ended: another (a failover moved the
    // DSN on) may hold it or not.
    const bool sameNode = req_.node.empty() || conn->Node().empty() || conn->Node() == req_.node;
    if (sameNode && !instanceAsked_) {
      restarted_ = StartedSince(*conn);
      instanceAsked_ = true;
    }
    // After a restart no session of before is left to end, and its id may be another's now.
    if (sameNode && !restarted_) {
      if (errors::Error err = EndSessions(*conn)) return errors::Fail(err);
    }
    auto listing = ListXaBranches(ctx_, *conn);
    if (!listing) return errors::Fail(listing.error());
    if (!listing->Lists(req_.id)) {
      if (!sameNode) {
        return Unproven(fmt::format("XA branch {} was prepared on {} and is not listed on {}, which now serves the "
                                    "DSN: its end is unknown",
                                    literal_, req_.node, conn->Node()));
      }
      if (!req_.commit) return OnShards(BranchEnd::kNotPrepared);
      if (restarted_) {
        return Unproven(fmt::format("the server restarted since the session of XA branch {} opened, and the branch is "
                                    "not listed: it committed, or its crash recovery lost it",
                                    literal_));
      }
      if (req_.onePhase) {
        return Unproven(fmt::format("XA branch {} was committed in one phase and is not listed: it committed or was "
                                    "never prepared",
                                    literal_));
      }
      return OnShards(req_.answeredRollback ? BranchEnd::kRolledBackByServer : BranchEnd::kFoundCommitted);
    }

    // The shards first: the front's own end of a branch whose session has gone reaches none of them.
    if (errors::Error err = EndShardParts(req_.commit)) return errors::Fail(err);
    if (req_.commit && req_.commitTs) {
      if (auto r = conn->Exec(ctx_, "SET innodb_commit_seq = ?", *req_.commitTs); !r) {
        return errors::Fail(
            errors::Wrapf(r.error(), "SET innodb_commit_seq = {} failed: {}", *req_.commitTs, r.error()));
      }
    }
    const std::string_view verb = req_.commit ? "COMMIT" : "ROLLBACK";
    auto r = conn->Exec(ctx_, fmt::format("XA {} ?,?", verb), XaGtrid(req_.id), XaBqual(req_.id));
    if (r) return req_.commit ? BranchEnd::kCommitted : BranchEnd::kRolledBack;
    // This session may now hold the branch, or still be ending it: it goes the way of the first.
    if (const uint64_t id = conn->SessionId(); id != 0) sessions_.push_back(id);
    conn->Discard();
    errors::Error err = errors::Wrapf(r.error(), "XA {} {} failed: {}", verb, literal_, r.error());
    // Listed, yet held by a session this settling does not know of (another start's recovery).
    if (XaBranchUnknown(r.error())) return errors::Fail(errors::NewWithPayload(err.Message(), StillHeld{}, err));
    return errors::Fail(err);
  }

 private:
  // Ends the branch's parts on the shards as `commit` says; empty without shards.
  errors::Error EndShardParts(bool commit) {
    if (req_.shards == nullptr || req_.shards->empty()) return {};
    auto ended = EndOnShards(ctx_, *req_.shards, req_.id, commit);
    if (!ended) {
      return errors::Wrapf(ended.error(), "XA branch {} could not be ended on the shards: {}", literal_,
                           ended.error());
    }
    return {};
  }

  // The front no longer lists the branch: its parts that a shard still holds prepared end the way
  // the front's answer says the branch went.
  errors::Result<BranchEnd> OnShards(BranchEnd end) {
    if (errors::Error err = EndShardParts(end == BranchEnd::kFoundCommitted)) return errors::Fail(err);
    return end;
  }

  static errors::Result<BranchEnd> Unproven(std::string text) {
    return errors::Fail(errors::NewWithPayload(std::move(text), SettleUnproven{}));
  }

  // Whether the server on `conn` started after the branch's session opened.
  bool StartedSince(mysql::PooledConn& conn) {
    return req_.sessionOpened != mysql::SessionTime{} && ServerStartedSince(ctx_, conn, req_.sessionOpened);
  }

  // Whether session `id` is one of this driver's: the same user and client address as the session
  // asking. Empty when it is gone; else whether it is ours, with what the server shows of it.
  struct Owner {
    bool ours = false;
    std::string shown;  // "user@host"
  };
  errors::Result<std::optional<Owner>> OwnerOf(mysql::PooledConn& conn, uint64_t id) {
    auto rows = conn.Query(ctx_, "SELECT ID, USER, HOST FROM information_schema.PROCESSLIST WHERE ID IN (?, ?)", id,
                           conn.SessionId());
    if (!rows) return errors::Fail(errors::Wrapf(rows.error(), "reading the process list failed: {}", rows.error()));
    std::optional<std::pair<std::string, std::string>> mine, theirs;
    while (rows->Next()) {
      uint64_t rowId = 0;
      std::string user, host;
      if (errors::Error err = rows->Scan(rowId, user, host)) return errors::Fail(err);
      if (rowId == id) theirs = {user, host.substr(0, host.rfind(':'))};
      if (rowId == conn.SessionId()) mine = {user, host.substr(0, host.rfind(':'))};
    }
    if (errors::Error err = rows->Err()) return errors::Fail(err);
    if (!theirs) return std::optional<Owner>();
    // A server that shows only the asking user's sessions shows this one as its: ours.
    return std::optional<Owner>(Owner{!mine || *mine == *theirs, theirs->first + "@" + theirs->second});
  }

  // Ends every session of this driver that may still run a statement on the branch; empty once the
  // process list shows none of them. A session whose id now names another user's or client's is
  // never killed: the branch's end is then unknown.
  errors::Error EndSessions(mysql::PooledConn& conn) {
    while (!sessions_.empty()) {
      const uint64_t id = sessions_.front();
      auto owner = OwnerOf(conn, id);
      if (!owner) return owner.error();
      if (!*owner) {
        sessions_.erase(sessions_.begin());
        continue;
      }
      if (!(*owner)->ours) {
        return errors::NewWithPayload(fmt::format("session {} of XA branch {} is now {}'s, not this driver's: not "
                                                  "killed, and the branch's end is unknown",
                                                  id, literal_, (*owner)->shown),
                                      SettleUnproven{});
      }
      auto killed = conn.Exec(ctx_, "KILL ?", id);
      // A refusal is weighed below: a session that went by itself is unknown to KILL.
      if (!killed && (LostConnection(killed.error()) || !ServerErrorNumber(killed.error()))) {
        return errors::Wrapf(killed.error(), "KILL {} failed: {}", id, killed.error());
      }
      int64_t shown = 0;
      auto row = conn.QueryRow(ctx_, "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = ?", id);
      if (errors::Error err = row.Scan(shown)) {
        return errors::Wrapf(err, "reading the process list failed: {}", err);
      }
      if (shown != 0) {
        if (!killed) return errors::Wrapf(killed.error(), "KILL {} failed: {}", id, killed.error());
        return errors::NewWithPayload(
            fmt::format("session {} of XA branch {} is still there after KILL", id, literal_), StillHeld{});
      }
      sessions_.erase(sessions_.begin());
    }
    return {};
  }

  const context::Context& ctx_;
  mysql::Pool& db_;
  const SettleRequest& req_;
  const std::string literal_;
  // Sessions that may still run a statement on the branch, until the process list shows them gone.
  std::vector<uint64_t> sessions_;
  bool instanceAsked_ = false;
  bool restarted_ = false;  // the server started since the branch's session opened
};

}  // namespace

bool ServerStartedSince(const context::Context& ctx, mysql::PooledConn& session, mysql::SessionTime openedAt) {
  std::optional<int64_t> uptime;
  if (session.QueryRow(ctx, "SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS WHERE VARIABLE_NAME = "
                            "'UPTIME'")
          .Scan(uptime) ||
      !uptime) {
    return false;
  }
  // Whole seconds on the server's side: a second's slack each way.
  return std::chrono::seconds(*uptime + 2) < mysql::SessionAge(openedAt);
}

std::string_view Describe(BranchEnd e) {
  constexpr std::string_view kWords[] = {"found committed", "committed now", "rolled back now", "never prepared",
                                         "rolled back by the server"};  // by BranchEnd
  static_assert(std::size(kWords) == static_cast<size_t>(BranchEnd::kRolledBackByServer) + 1);
  return kWords[static_cast<size_t>(e)];
}

errors::Result<BranchEnd> SettleBranch(const context::Context& ctx, mysql::Pool& db, const SettleRequest& req) {
  if (errors::Error stop = ctx.Err()) return errors::Fail(stop);
  if (req.sessionId == 0) {
    return errors::Fail(errors::Errorf("the session of XA branch {} is unknown, so XA RECOVER cannot tell its outcome",
                                       XaIdLiteral(req.id)));
  }
  const std::shared_ptr<const Clock> clock = ClockOf(ctx);
  const Clock::TimePoint until = clock->Now() + req.wait;
  Settling settling(ctx, db, req);
  Backoff backoff;
  for (;;) {
    auto settled = settling.Attempt();
    if (settled) return settled;
    if (errors::Error stop = ctx.Err()) return errors::Fail(stop);
    const errors::Error& err = settled.error();
    const bool held = errors::As<StillHeld>(err) != nullptr;
    auto pause = Backoff::Jitter(backoff.Next());
    if (req.patient) {
      // A refusal for good (no right to list branches, say) would never pass.
      if (!held && Classify(err) == FailureClass::kError) return errors::Fail(err);
    } else {
      const Clock::TimePoint now = clock->Now();
      if (!held || now >= until) return errors::Fail(err);
      pause = std::min(pause, std::chrono::ceil<std::chrono::milliseconds>(until - now));
    }
    if (!clock->SleepFor(ctx, pause)) return errors::Fail(ctx.Err());
  }
}

}  // namespace transfer
