#include "pkg/transfer/txn/xa_settle.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "pkg/transfer/core/clock.h"
#include "pkg/transfer/failure/backoff.h"
#include "pkg/transfer/failure/failure.h"
#include "pkg/transfer/failure/server_errors.h"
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
    if (errors::Error err = EndSessions(*conn)) return errors::Fail(err);
    auto listing = ListXaBranches(ctx_, *conn);
    if (!listing) return errors::Fail(listing.error());
    if (!listing->Lists(req_.id)) {
      if (!req_.commit) return BranchEnd::kNotPrepared;
      return req_.answeredRollback ? BranchEnd::kRolledBackByServer : BranchEnd::kFoundCommitted;
    }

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
  // Ends every session that may still run a statement on the branch; empty once the process list
  // shows none of them.
  errors::Error EndSessions(mysql::PooledConn& conn) {
    while (!sessions_.empty()) {
      const uint64_t id = sessions_.front();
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
};

}  // namespace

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
