#include "pkg/transfer/replica/replica_catch_up.h"

#include <optional>

#include <fmt/format.h>

#include "pkg/mysql/errors.h"
#include "pkg/scope/exit.h"
#include "pkg/transfer/checks/check_read.h"
#include "pkg/transfer/core/router.h"
#include "pkg/transfer/failure/failure.h"
#include "pkg/transfer/replica/replica.h"
#include "pkg/transfer/txn/end_read.h"
#include "pkg/transfer/txn/read.h"

namespace transfer {

namespace {

// A server that answers the question of positions with an error does not keep them; a lost
// connection says nothing either way.
bool Refused(const errors::Error& err) { return errors::As<mysql::ServerError>(err) && !LostConnection(err); }

}  // namespace

errors::Result<PrimaryAtPosition> ReadPrimaryAtPosition(const context::Context& ctx, mysql::Executor& conn,
                                                        const ReadOnSide& read) {
  PrimaryAtPosition out;
  if (auto r = conn.Exec(ctx, "START TRANSACTION WITH CONSISTENT SNAPSHOT"); !r) {
    if (Refused(r.error())) return out;
    return errors::Fail(MapReadFailure(ctx, r.error(), "START TRANSACTION WITH CONSISTENT SNAPSHOT failed"));
  }
  scope::Exit end([&] { EndRead(ctx, conn); });
  auto rows = conn.Query(ctx, "SHOW SESSION STATUS LIKE 'binlog_snapshot_%'");
  if (!rows) {
    if (Refused(rows.error())) return out;
    return errors::Fail(MapReadFailure(ctx, rows.error(), "read leader's snapshot position failed"));
  }
  std::string file;
  int64_t position = -1;
  while (rows->Next()) {
    std::string name, value;
    if (errors::Error err = rows->Scan(name, value)) {
      return errors::Fail(MapReadFailure(ctx, err, "scan status failed"));
    }
    if (name == "Binlog_snapshot_file") file = value;
    if (name == "Binlog_snapshot_position") position = std::atoll(value.c_str());
  }
  if (errors::Error err = rows->Err()) return errors::Fail(MapReadFailure(ctx, err, "scan status failed"));
  rows->Close();
  if (file.empty() || position < 0) return out;  // no binary log, or not this kind of server
  auto accounts = read(conn);
  if (!accounts) return errors::Fail(MapReadFailure(ctx, accounts.error(), "read leader failed"));
  out.accounts = std::move(*accounts);
  std::optional<std::string> gtid;
  if (errors::Error err = conn.QueryRow(ctx, "SELECT BINLOG_GTID_POS(?, ?)", file, position).Scan(gtid)) {
    return errors::Fail(MapReadFailure(ctx, err, "BINLOG_GTID_POS failed"));
  }
  out.gtid = gtid;
  out.file = file;
  out.offset = position;
  return out;
}

std::string PrimaryAtPosition::Position() const {
  return fmt::format("GTID {} ({}:{} on the primary)", gtid.value_or(""), file, offset);
}

errors::Result<bool> WaitForPosition(const context::Context& ctx, mysql::Executor& replica, const std::string& gtid) {
  std::optional<int64_t> reached;
  if (errors::Error err =
          replica
              .QueryRow(ctx, "SELECT MASTER_GTID_WAIT(?, ?)", gtid, static_cast<int64_t>(kReplicaCatchUpWait.count()))
              .Scan(reached)) {
    return errors::Fail(MapReadFailure(ctx, err, "MASTER_GTID_WAIT failed"));
  }
  if (!reached) return errors::Fail(ReadFailed("MASTER_GTID_WAIT failed", errors::New("not a replica")));
  return *reached == 0;
}

namespace {

// Waits up to kReplicaCatchUpWait for the replica to apply `gtid`, then reads it and compares it
// with the primary's read at that position.
CatchUpCheck CompareOnceReached(const context::Context& ctx, mysql::PooledConn& replicaConn, const Config& conf,
                                const std::string& id, const std::vector<std::string>& tables, const std::string& hint,
                                const Accounts& primary, const std::string& gtid, const std::string& named) {
  using Outcome = CatchUpCheck::Outcome;
  auto reached = WaitForPosition(ctx, replicaConn, gtid);
  if (!reached) return {Outcome::kCompared, reached.error()};
  if (!*reached) return {Outcome::kBehind, {}};
  if (auto r = replicaConn.Exec(ctx, "START TRANSACTION WITH CONSISTENT SNAPSHOT"); !r) {
    return {Outcome::kCompared, MapReadFailure(ctx, r.error(), "START TRANSACTION WITH CONSISTENT SNAPSHOT failed")};
  }
  errors::Result<Accounts> replica;
  {
    scope::Exit end([&] { EndRead(ctx, replicaConn); });
    replica = ReadAccounts(ctx, replicaConn,
                           {.tables = tables,
                            .hint = hint + conf.replica_read.replica_read_hint,
                            .sessionVar = conf.replica_read.session_var});
  }
  if (!replica) return {Outcome::kCompared, MapReadFailure(ctx, replica.error(), "read follower failed")};
  return {Outcome::kCompared,
          JudgeAndCount(ctx, primary,
                        [&](const Accounts& accounts) {
                          return CompareReplicaAccounts(accounts, *replica, conf, ReplicaCheck::kRead, 0, id, true,
                                                        named);
                        }),
          true};
}

}  // namespace

CatchUpCheck CheckAfterCatchUp(const context::Context& ctx, mysql::PooledConn& primaryConn,
                               mysql::PooledConn& replicaConn, const Config& conf, const std::string& id,
                               std::optional<PendingRead>* pending) {
  const std::vector<std::string> tables = RouteScan(conf)();
  const std::string hint = HintComment(id);
  using Outcome = CatchUpCheck::Outcome;
  if (pending != nullptr && *pending) {
    CatchUpCheck c =
        CompareOnceReached(ctx, replicaConn, conf, id, tables, hint, (*pending)->accounts, (*pending)->gtid,
                           (*pending)->position);
    if (c.outcome == Outcome::kCompared) pending->reset();
    c.reached = false;  // an older read of the primary: the replica may still be behind the primary now
    return c;
  }
  auto primary = ReadPrimaryAtPosition(ctx, primaryConn, [&](mysql::Executor& conn) {
    return ReadAccounts(ctx, conn, {.tables = tables, .hint = hint});
  });
  if (!primary) return {Outcome::kCompared, primary.error()};
  if (!primary->gtid) return {Outcome::kUnsupported, {}};
  CatchUpCheck c = CompareOnceReached(ctx, replicaConn, conf, id, tables, hint, primary->accounts, *primary->gtid,
                                      primary->Position());
  if (c.outcome == Outcome::kBehind && pending != nullptr) {
    *pending = PendingRead{std::move(primary->accounts), *primary->gtid, primary->Position()};
  }
  return c;
}

}  // namespace transfer
