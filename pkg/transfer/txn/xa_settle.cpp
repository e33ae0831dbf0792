#include "pkg/transfer/txn/xa_settle.h"

#include <chrono>

#include <fmt/format.h>

#include "pkg/transfer/core/backoff.h"
#include "pkg/transfer/core/failure.h"
#include "pkg/transfer/core/server_errors.h"
#include "pkg/transfer/txn/xa_listing.h"

namespace transfer {

namespace {

struct Attached {};

errors::Result<BranchEnd> SettleOnce(const context::Context& ctx, mysql::Pool& db, const SettleRequest& req) {
  auto conn = db.Get(ctx);
  if (!conn) return errors::Fail(errors::Wrap(conn.error(), "new connection failed"));
  auto listing = ListXaBranches(ctx, *conn);
  if (!listing) return errors::Fail(listing.error());
  if (!listing->Lists(req.id)) return req.commit ? BranchEnd::kFoundCommitted : BranchEnd::kNotPrepared;

  const std::string literal = XaIdLiteral(req.id.startTs, req.id.branch);
  if (req.commit && req.commitTs) {
    if (auto r = conn->Exec(ctx, "SET innodb_commit_seq = ?", *req.commitTs); !r) {
      return errors::Fail(errors::Wrapf(r.error(), "SET innodb_commit_seq = {} failed: {}", *req.commitTs, r.error()));
    }
  }
  const std::string_view verb = req.commit ? "COMMIT" : "ROLLBACK";
  auto r = conn->Exec(ctx, fmt::format("XA {} ?,?", verb), XaGtrid(req.id.startTs), XaBqual(req.id.branch));
  if (r) return req.commit ? BranchEnd::kCommitted : BranchEnd::kRolledBack;
  errors::Error err = errors::Wrapf(r.error(), "XA {} {} failed: {}", verb, literal, r.error());
  // Listed but not ours to end yet: the session that lost its client still holds the branch.
  if (XaBranchUnknown(r.error()))
    return errors::Fail(errors::NewWithPayload(err.Message(), Attached{}, err));
  return errors::Fail(err);
}

}  // namespace

std::string_view Describe(BranchEnd e) {
  switch (e) {
    case BranchEnd::kFoundCommitted:
      return "found committed";
    case BranchEnd::kCommitted:
      return "committed now";
    case BranchEnd::kRolledBack:
      return "rolled back now";
    case BranchEnd::kNotPrepared:
      break;
  }
  return "never prepared";
}

errors::Result<BranchEnd> SettleBranch(const context::Context& ctx, mysql::Pool& db, const SettleRequest& req) {
  const auto attachedUntil = std::chrono::steady_clock::now() + req.attachedWait;
  Backoff backoff;
  for (;;) {
    auto settled = SettleOnce(ctx, db, req);
    if (settled) return settled;
    if (errors::Error stop = ctx.Err()) return errors::Fail(stop);
    const errors::Error& err = settled.error();
    const bool attached = errors::As<Attached>(err) != nullptr;
    bool again = false;
    if (req.patient) {
      // A refusal for good (no right to list branches, say) would never pass.
      again = attached || Classify(err) != FailureClass::kError;
    } else {
      again = attached && std::chrono::steady_clock::now() < attachedUntil;
    }
    if (!again) return errors::Fail(err);
    if (!context::SleepFor(ctx, Backoff::Jitter(backoff.Next()))) return errors::Fail(ctx.Err());
  }
}

}  // namespace transfer
