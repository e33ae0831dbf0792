#include "pkg/transfer/txn/recover.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <utility>

#include "pkg/logutils/ctx.h"
#include "pkg/mysql/errors.h"
#include "pkg/transfer/core/clock.h"
#include "pkg/transfer/core/config.h"
#include "pkg/transfer/core/tso.h"
#include "pkg/transfer/failure/server_errors.h"
#include "pkg/transfer/txn/shard_xa.h"
#include "pkg/transfer/txn/xa_id.h"
#include "pkg/transfer/txn/xa_listing.h"

namespace transfer {

namespace {

// A branch by its global id and qualifier.
using Key = std::pair<std::string, int64_t>;
Key KeyOf(const DriverXaId& id) { return {XaGtrid(id), id.branch}; }
// The branch `branch` of the same global transaction.
DriverXaId Sibling(const DriverXaId& id, int64_t branch) { return {id.startTs, branch, id.tag}; }

class Recovery {
 public:
  Recovery(const context::Context& ctx, mysql::PooledConn& conn, const RecoverOptions& opts)
      : ctx_(ctx), conn_(conn), opts_(opts) {}

  errors::Error Run(const std::vector<DriverXaId>& own, Recovered& out) {
    std::set<Key> listed;
    for (const DriverXaId& b : own) listed.insert(KeyOf(b));
    auto isListed = [&](const DriverXaId& id) { return listed.contains(KeyOf(id)); };
    // Counts an ending; a branch still attached to a session is named instead.
    auto count = [&](const errors::Result<Ended>& ended, const DriverXaId& id, int64_t& counter) -> errors::Error {
      if (!ended) return ended.error();
      if (*ended == Ended::kAttached) {
        out.attached.push_back(XaIdLiteral(id));
      } else {
        counter++;
      }
      return {};
    };

    for (const DriverXaId& b : own) {
      const DriverXaId first = Sibling(b, 1), second = Sibling(b, 2);
      if (b.branch == 2 && !isListed(first)) {
        // Branch 1 committed before the run was stopped: finishing branch 2 keeps the total whole.
        // A run never rolls a branch 1 back while its branch 2 may be prepared (branch 2 is
        // proven ended first, or both are left), so a lone branch 2 means exactly that.
        if (errors::Error err = count(Commit(b), b, out.committed)) return err;
        continue;
      }
      if (b.branch == 1 && !isListed(second)) {
        // A stopped run's XA PREPARE of branch 2 may still be running on the server (waiting for a
        // lock): rolled back now, branch 1 would leave a lone branch 2 to be taken for the rest of a
        // committed transfer. The statement is ended first, and its branch looked for again.
        auto prepared = PreparedAfterItsStatementsEnd(second);
        if (!prepared) return prepared.error();
        if (*prepared) listed.insert(KeyOf(second));
      }
      if (b.branch == 1 && isListed(second) && !done_.contains(KeyOf(second))) {
        // Branch 2 first, so that a recovery cut short never leaves it prepared without branch 1.
        auto ended = Rollback(second);
        if (ended && *ended == Ended::kAttached) done_.insert(KeyOf(first));  // a live transfer: leave it whole
        if (errors::Error err = count(ended, second, out.rolledBack)) return err;
      }
      if (done_.contains(KeyOf(b))) continue;
      if (errors::Error err = count(Rollback(b), b, out.rolledBack)) return err;
    }
    return {};
  }

 private:
  enum class Ended { kDone, kAttached };

  // The ids are bound as arguments, so the session's escaping rules apply to them. A branch that
  // XA RECOVER lists but that is still attached to a session answers XAER_NOTA: the session of a
  // run that just ended may take a moment to go, so the ending is tried again for a while; a branch
  // that stays attached belongs to a live session (another run of this driver) and is left alone.
  errors::Result<Ended> End(std::string_view verb, const DriverXaId& id) {
    done_.insert(KeyOf(id));
    const std::shared_ptr<const Clock> clock = ClockOf(ctx_);
    const auto giveUp = clock->Now() + opts_.attachedWait;
    for (;;) {
      auto r = conn_.Exec(ctx_, fmt::format("XA {} ?,?", verb), XaGtrid(id), XaBqual(id));
      if (r) return Ended::kDone;
      if (!XaBranchUnknown(r.error())) {
        return errors::Fail(
            errors::Wrapf(r.error(), "XA {} {} failed: {}", verb, XaIdLiteral(id), r.error()));
      }
      if (clock->Now() >= giveUp) return Ended::kAttached;
      if (!clock->SleepFor(ctx_, kAttachedPause)) return errors::Fail(ctx_.Err());
    }
  }
  // Ends every other session still running a statement that names `id` (our statements name a
  // branch as XaIdLiteral writes it), waits until the process list no longer shows them, and
  // tells whether `id` is prepared now.
  errors::Result<bool> PreparedAfterItsStatementsEnd(const DriverXaId& id) {
    const std::string pattern = fmt::format("%{}%", XaIdLiteral(id));
    const std::shared_ptr<const Clock> clock = ClockOf(ctx_);
    const auto giveUp = clock->Now() + opts_.attachedWait;
    for (;;) {
      auto rows = conn_.Query(ctx_,
                              "SELECT ID FROM information_schema.PROCESSLIST WHERE ID <> CONNECTION_ID() AND "
                              "INFO LIKE ?",
                              pattern);
      if (!rows) return errors::Fail(errors::Wrapf(rows.error(), "reading the process list failed: {}", rows.error()));
      std::vector<uint64_t> running;
      while (rows->Next()) {
        uint64_t session = 0;
        if (errors::Error err = rows->Scan(session)) return errors::Fail(err);
        running.push_back(session);
      }
      if (running.empty()) break;
      // A session that went meanwhile is unknown to KILL; the next look tells.
      for (uint64_t session : running) (void)conn_.Exec(ctx_, "KILL ?", session);
      if (clock->Now() >= giveUp) {
        return errors::Fail(errors::Errorf("a statement on XA branch {} is still running after KILL",
                                           XaIdLiteral(id)));
      }
      if (!clock->SleepFor(ctx_, kAttachedPause)) return errors::Fail(ctx_.Err());
    }
    auto listing = ListXaBranches(ctx_, conn_);
    if (!listing) return errors::Fail(listing.error());
    return listing->Lists(id);
  }

  errors::Result<Ended> Rollback(const DriverXaId& id) { return End("ROLLBACK", id); }
  errors::Result<Ended> Commit(const DriverXaId& id) {
    if (opts_.commitTs) {
      if (auto r = conn_.Exec(ctx_, "SET innodb_commit_seq = ?", *opts_.commitTs); !r) {
        return errors::Fail(
            errors::Wrapf(r.error(), "SET innodb_commit_seq = {} failed: {}", *opts_.commitTs, r.error()));
      }
    }
    return End("COMMIT", id);
  }

  static constexpr std::chrono::milliseconds kAttachedPause{100};

  const context::Context& ctx_;
  mysql::PooledConn& conn_;
  const RecoverOptions& opts_;
  std::set<Key> done_;
};

// The tags among `branches` whose lock a session holds: live processes of the driver. A server
// that takes no user lock keeps none, and tells nothing.
errors::Result<std::set<std::string>> LiveTags(const context::Context& ctx, mysql::Executor& conn,
                                               const std::vector<DriverXaId>& branches) {
  std::vector<std::string> tags;
  for (const DriverXaId& id : branches) {
    if (!id.tag.empty() && std::ranges::find(tags, id.tag) == tags.end()) tags.push_back(id.tag);
  }
  std::set<std::string> live;
  if (tags.empty()) return live;
  std::string query = "SELECT ";
  std::vector<mysql::Arg> args;
  for (size_t i = 0; i < tags.size(); i++) {
    query += i ? ", IS_USED_LOCK(?)" : "IS_USED_LOCK(?)";
    args.emplace_back(XaTagLockName(tags[i]));
  }
  std::vector<std::optional<int64_t>> holders(tags.size());
  std::vector<mysql::ScanDest> dest;
  for (auto& h : holders) dest.emplace_back(&h);
  if (errors::Error err = mysql::Row(conn.QueryArgs(ctx, query, args)).ScanInto(dest)) {
    if (errors::As<mysql::ServerError>(err)) return live;
    return errors::Fail(errors::Wrapf(err, "asking which processes of the driver are alive failed: {}", err));
  }
  for (size_t i = 0; i < tags.size(); i++) {
    if (holders[i]) live.insert(tags[i]);
  }
  return live;
}

// Ends the driver's branch `id` on one shard's session; false when it stayed attached to a session
// (the front's link to the backend, or a live run's) for all of `wait`.
errors::Result<bool> EndOnShard(const context::Context& ctx, mysql::PooledConn& conn, const ShardServer& shard,
                                const DriverXaId& id, bool commit, std::chrono::milliseconds wait) {
  const std::string_view verb = commit ? "COMMIT" : "ROLLBACK";
  const std::shared_ptr<const Clock> clock = ClockOf(ctx);
  const auto giveUp = clock->Now() + wait;
  for (;;) {
    auto r = conn.Exec(ctx, fmt::format("XA {} ?,?", verb), XaGtrid(id), XaBqual(id));
    if (r) return true;
    if (!XaBranchUnknown(r.error())) {
      return errors::Fail(errors::Wrapf(r.error(), "{}: XA {} {} failed: {}", shard.Label(), verb, XaIdLiteral(id),
                                        r.error()));
    }
    if (clock->Now() >= giveUp) return false;
    if (!clock->SleepFor(ctx, std::chrono::milliseconds(100))) return errors::Fail(ctx.Err());
  }
}

// The driver's branches that the shards hold prepared, ended there as the front decided; by the
// recovery's own rules where the front leaves the decision to the driver (its XA is prepared there).
// Run before the front's own recovery, which ends the front's books only.
errors::Error RecoverShards(const context::Context& ctx, mysql::Pool& front, mysql::Executor& frontConn,
                            const XaListing& frontListing, const RecoverOptions& opts, Recovered& out) {
  std::vector<ShardBranches> all;
  std::set<Key> anywhere;
  std::vector<DriverXaId> ownAnywhere = frontListing.own;
  for (const DriverXaId& id : frontListing.own) anywhere.insert(KeyOf(id));
  for (const ShardServer& shard : *opts.shards) {
    auto listed = ListShardBranches(ctx, shard, &front);
    if (!listed) return listed.error();
    for (const DriverXaId& id : listed->listing.own) {
      anywhere.insert(KeyOf(id));
      ownAnywhere.push_back(id);
    }
    all.push_back(std::move(*listed));
  }
  // A live process's branches on the shards are its own to end, as on the front (its tag's lock
  // is held on the front).
  std::set<std::string> live;
  if (opts.leaveLiveProcesses) {
    auto tags = LiveTags(ctx, frontConn, ownAnywhere);
    if (!tags) return tags.error();
    live = std::move(*tags);
  }
  // A branch 2 before the rest, so that a recovery cut short leaves no branch 2 without its branch 1.
  for (const bool seconds : {true, false}) {
    for (const ShardBranches& sb : all) {
      std::optional<mysql::PooledConn> conn;
      for (size_t i = 0; i < sb.listing.listed.size(); i++) {
        const ListedBranch& b = sb.listing.listed[i];
        const FrontRecord& record = sb.records[i];
        const std::optional<DriverXaId> id = ParseDriverXaId(b.formatID, b.gtrid, b.bqual);
        if (!id) {
          if (seconds) {
            out.foreignOnShards.push_back(fmt::format("{}: {} {}", sb.shard->Label(), b.Literal(), DecisionWords(record)));
          }
          continue;
        }
        if ((id->branch == 2) != seconds) continue;
        if (!opts.onlyTag.empty() && id->tag != opts.onlyTag) continue;
        if (live.contains(id->tag)) {
          out.live.push_back(fmt::format("{} on {}", XaIdLiteral(*id), sb.shard->Label()));
          continue;
        }
        bool commit = false;
        const bool frontLists = frontListing.Lists(*id);
        switch (record.decision) {
          case FrontDecision::kCommit:
            commit = true;
            break;
          case FrontDecision::kNotYet:
            commit = false;
            break;
          case FrontDecision::kNone:
          case FrontDecision::kUnknown:
            if (record.decision == FrontDecision::kUnknown || !frontLists) {
              out.undecided.push_back(
                  fmt::format("{}: {} {}", sb.shard->Label(), XaIdLiteral(*id), DecisionWords(record)));
              continue;
            }
            [[fallthrough]];
          case FrontDecision::kPrepared:
            // As on a server of its own: a lone branch 2 is the rest of a committed transfer.
            commit = id->branch == 2 && !anywhere.contains(KeyOf(Sibling(*id, 1)));
            break;
        }
        if (!conn) {
          auto c = sb.shard->pool->Get(ctx);
          if (!c) return errors::Wrapf(c.error(), "{}: {}", sb.shard->Label(), c.error());
          conn.emplace(std::move(*c));
        }
        auto ended = EndOnShard(ctx, *conn, *sb.shard, *id, commit, opts.attachedWait);
        if (!ended) return ended.error();
        if (!*ended) {
          out.attached.push_back(fmt::format("{} on {}", XaIdLiteral(*id), sb.shard->Label()));
        } else if (commit) {
          out.committed++;
        } else {
          out.rolledBack++;
        }
      }
    }
  }
  return {};
}

}  // namespace

RecoverOptions RecoverOptionsFor(const Config& conf, const TSO& tso) {
  if (!conf.enable_cts) return {};
  return {.commitTs = tso.Start() - 1};
}

errors::Result<Recovered> RecoverAll(const context::Context& ctx, mysql::Pool& db, const RecoverOptions& opts) {
  auto conn = db.Get(ctx);
  if (!conn) return errors::Fail(errors::Wrap(conn.error(), "create conn failed"));

  auto listing = ListXaBranches(ctx, *conn);
  if (!listing) return errors::Fail(listing.error());
  Recovered out;
  if (opts.shards != nullptr && !opts.shards->empty()) {
    if (errors::Error err = RecoverShards(ctx, db, *conn, *listing, opts, out)) return errors::Fail(err);
  }
  out.foreign = std::move(listing->foreign);
  std::vector<DriverXaId> own = std::move(listing->own);
  if (!opts.onlyTag.empty()) std::erase_if(own, [&](const DriverXaId& id) { return id.tag != opts.onlyTag; });
  if (opts.leaveLiveProcesses) {
    auto live = LiveTags(ctx, *conn, own);
    if (!live) return errors::Fail(live.error());
    std::erase_if(own, [&](const DriverXaId& id) {
      if (!live->contains(id.tag)) return false;
      out.live.push_back(XaIdLiteral(id));
      return true;
    });
  }

  if (errors::Error err = Recovery(ctx, *conn, opts).Run(own, out)) return errors::Fail(err);
  return out;
}

errors::Result<std::vector<std::string>> EndThisRunsBranches(const context::Context& ctx, mysql::Pool& db,
                                                            const RecoverOptions& opts, const std::string& tag) {
  if (tag.empty()) return std::vector<std::string>{};
  RecoverOptions mine = opts;
  mine.onlyTag = tag;
  // A branch that could not be ended is named below, as it stands.
  (void)RecoverAll(ctx, db, mine);
  auto conn = db.Get(ctx);
  if (!conn) return errors::Fail(conn.error());
  auto listing = ListXaBranches(ctx, *conn);
  if (!listing) return errors::Fail(listing.error());
  std::vector<std::string> left;
  for (const DriverXaId& id : listing->own) {
    if (id.tag == tag) left.push_back(XaIdLiteral(id));
  }
  if (opts.shards == nullptr) return left;
  for (const ShardServer& shard : *opts.shards) {
    auto listed = ListShardBranches(ctx, shard, nullptr);
    if (!listed) return errors::Fail(listed.error());
    for (const DriverXaId& id : listed->listing.own) {
      if (id.tag == tag) left.push_back(fmt::format("{} on {}", XaIdLiteral(id), shard.Label()));
    }
  }
  return left;
}

errors::Error RecoverAtStart(const context::Context& ctx, mysql::Pool& db, const RecoverOptions& opts) {
  const logging::Logger logger = logutils::FromContext(ctx);
  logger.Info("Recover all hanging XA transactions");
  auto recovered = RecoverAll(ctx, db, opts);
  if (!recovered) {
    if (errors::As<XARecoverRefused>(recovered.error())) {
      logger.Info("XA RECOVER refused; no XA branch recovered", {logging::Err(recovered.error())});
      return {};
    }
    if (ctx.Done()) {
      // The start was stopped: the next one recovers what this one did not reach.
      logger.Info("XA recovery cut short by the stop.");
    } else {
      logger.Warn("XA recover failed.", {logging::Err(recovered.error())});
    }
    return errors::Wrapf(recovered.error(), "the XA branches a stopped run left prepared could not be ended: {}",
                         recovered.error());
  }
  if (recovered->rolledBack > 0 || recovered->committed > 0) {
    logger.Info("Ended XA branches left by an earlier run",
                {logging::Int("rolled_back", recovered->rolledBack), logging::Int("committed", recovered->committed)});
  }
  if (!recovered->live.empty()) {
    logger.WithoutStack().Info("Prepared XA branches of a live process of this driver are left to it.",
                               {logging::String("branches", fmt::format("{}", fmt::join(recovered->live, "; ")))});
  }
  if (!recovered->foreign.empty()) {
    // One line the DBA can act on; the stack of start-up would only bury it.
    logger.WithoutStack().Warn("Prepared XA branches of other applications left alone.",
                               {logging::String("branches", fmt::format("{}", fmt::join(recovered->foreign, "; ")))});
  }
  if (!recovered->foreignOnShards.empty()) {
    logger.WithoutStack().Warn("Prepared XA branches of others on the shards left alone.",
                               {logging::String("branches", fmt::format("{}", fmt::join(recovered->foreignOnShards,
                                                                                        "; ")))});
  }
  if (!recovered->undecided.empty()) {
    const std::string branches = fmt::format("{}", fmt::join(recovered->undecided, "; "));
    logger.WithoutStack().Warn("Prepared XA branches of this driver on the shards left alone: no one can tell how "
                               "they ended.",
                               {logging::String("branches", branches)});
    return errors::Errorf("XA branches of this driver are still prepared on the shards, and the front keeps no "
                          "decision for them: {}; decide each from its siblings (XA RECOVER and the binary logs of "
                          "the other shards) and end it there",
                          branches);
  }
  if (!recovered->attached.empty()) {
    const std::string branches = fmt::format("{}", fmt::join(recovered->attached, "; "));
    logger.WithoutStack().Warn(
        "Prepared XA branches of this driver still attached to a live session left alone (is another run going?).",
        {logging::String("branches", branches)});
    return errors::Errorf("XA branches of this driver are still prepared, attached to a live session, and hold their "
                          "rows: {}",
                          branches);
  }
  return {};
}

}  // namespace transfer
