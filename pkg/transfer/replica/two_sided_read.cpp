#include "pkg/transfer/replica/two_sided_read.h"

#include <fmt/format.h>

#include "pkg/transfer/checks/check_read.h"

namespace transfer {

namespace {

// One side's view: its transaction, with the snapshot set when the read asks for one.
errors::Result<mysql::Tx> OpenView(const context::Context& ctx, mysql::PooledConn& conn, const TwoSidedRead& r,
                                   std::string_view side) {
  auto tx = conn.BeginReadOnly(ctx);
  if (!tx) return errors::Fail(MapReadFailure(ctx, tx.error(), r.tag + "create trx failed", r.snapshotTs));
  if (r.snapshotTs) {
    if (auto set = tx->Exec(ctx, "SET innodb_snapshot_seq = ?", *r.snapshotTs); !set) {
      return errors::Fail(
          MapReadFailure(ctx, set.error(), fmt::format("{}set {} snapshot_seq failed", r.tag, side), r.snapshotTs));
    }
  }
  return tx;
}

}  // namespace

errors::Error ReadBothSides(const context::Context& ctx, mysql::PooledConn& primaryConn,
                            mysql::PooledConn& replicaConn, const TwoSidedRead& r, const PairJudge& judge) {
  // Declared in this order, the replica's view ends first.
  auto primary = OpenView(ctx, primaryConn, r, "master");
  if (!primary) return primary.error();
  auto replica = OpenView(ctx, replicaConn, r, "slave");
  if (!replica) return replica.error();
  if (r.between) {
    if (errors::Error err = r.between(*primary, *replica)) return err;
  }
  auto primaryAccounts = ReadAccounts(ctx, *primary, r.primary.read);
  if (!primaryAccounts) return MapReadFailure(ctx, primaryAccounts.error(), r.primary.what, r.snapshotTs);
  auto replicaAccounts = ReadAccounts(ctx, *replica, r.replica.read);
  if (!replicaAccounts) return MapReadFailure(ctx, replicaAccounts.error(), r.replica.what, r.snapshotTs);
  return JudgeAndCount(ctx, *primaryAccounts,
                       [&](const Accounts& accounts) { return judge(accounts, *replicaAccounts); });
}

}  // namespace transfer
