#include "pkg/transfer/txn/transfer_optimistic.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "pkg/logutils/ctx.h"
#include "pkg/mysql/errors.h"
#include "pkg/transfer/core/router.h"
#include "pkg/transfer/failure/err.h"
#include "pkg/transfer/failure/failure.h"
#include "pkg/transfer/txn/acknowledged.h"
#include "pkg/transfer/txn/end_read.h"
#include "pkg/transfer/txn/read.h"
#include "pkg/transfer/txn/transfer_start.h"
#include "pkg/transfer/txn/trx.h"

namespace transfer {

namespace {

struct Row {
  int64_t balance = 0, version = 0;
  bool seen = false;
};

std::string SnapshotRead(std::string_view table) { return fmt::format("{}, read in a transfer's snapshot", table); }

// Both rows as the snapshot holds them, in one statement where they share a table. No row is a lost
// account, a NULL or a value that is no whole number one no transfer leaves.
errors::Error ReadBoth(Trx& trx, int64_t src, int64_t dst, const PointFunc& router, Row& s, Row& d) {
  std::vector<ImpossibleValue> bad;
  const auto take = [&](int64_t id, const std::optional<std::string>& b, const std::optional<std::string>& v) {
    const std::optional<int64_t> balance = WholeNumber(b), version = WholeNumber(v);
    if (!balance) bad.push_back({id, "balance", b});
    if (!version) bad.push_back({id, "version", v});
    if (balance && version) (id == src ? s : d) = {*balance, *version, true};
  };
  const std::string srcTable = router(src), dstTable = router(dst);
  if (srcTable == dstTable) {
    auto rows = trx.Query(fmt::format("SELECT id, balance, version FROM {} WHERE id IN (?, ?)", srcTable),
                          std::min(src, dst), std::max(src, dst));
    if (!rows) return errors::Wrap(rows.error(), "read failed");
    while (rows->Next()) {
      int64_t id = 0;
      std::optional<std::string> b, v;
      if (errors::Error err = rows->Scan(id, b, v)) return errors::Wrap(err, "read failed");
      if (id == src || id == dst) take(id, b, v);
    }
    if (errors::Error err = rows->Err()) return errors::Wrap(err, "read failed");
  } else {
    for (const int64_t id : {std::min(src, dst), std::max(src, dst)}) {
      std::optional<std::string> b, v;
      errors::Error err = trx.QueryRow(fmt::format("SELECT balance, version FROM {} WHERE id = ?", router(id)), id).Scan(b, v);
      if (errors::Is(err, mysql::ErrNoRows())) continue;
      if (err) return errors::Wrap(err, "read failed");
      take(id, b, v);
    }
  }
  if (!bad.empty()) return NewImpossibleValues(std::move(bad), SnapshotRead(srcTable));
  std::vector<int64_t> lost;
  for (const int64_t id : {std::min(src, dst), std::max(src, dst)}) {
    if (!(id == src ? s : d).seen) lost.push_back(id);
  }
  if (!lost.empty()) return NewLostRows(std::move(lost), SnapshotRead(srcTable));
  return {};
}

std::string WriteQuery(const std::string& table) {
  return fmt::format("UPDATE {} SET balance = ?, version = ? WHERE id = ?", table);
}

// A write of values changes nothing where the row already holds them: another commit left the same
// (a lost update in the making, for the record to judge), or the row is gone, which loses money.
errors::Error Written(Trx& trx, const mysql::Reply& r, int64_t id, const std::string& table) {
  if (r.err) return errors::Wrap(r.err, "update balance failed");
  if (r.exec.affected > 0) return {};
  std::optional<std::string> b, v;
  errors::Error err = trx.QueryRow(fmt::format("SELECT balance, version FROM {} WHERE id = ?", table), id).Scan(b, v);
  if (errors::Is(err, mysql::ErrNoRows())) {
    return NewLostRows({id}, fmt::format("{}, which a transfer's update found empty", table));
  }
  if (err) return errors::Wrap(err, "read failed");
  return {};
}

// Both writes, the lower id first as the locking transfers take their rows, in one round trip where
// the session batches statements.
errors::Error WriteBoth(Trx& trx, const MovedRows& rows, int64_t src, int64_t dst, const PointFunc& router) {
  struct One {
    int64_t id, balance, version;
    std::string table, query;
  };
  std::array<One, 2> w{One{src, rows.srcBalance, rows.srcVersion, router(src), ""},
                       One{dst, rows.dstBalance, rows.dstVersion, router(dst), ""}};
  if (dst < src) std::swap(w[0], w[1]);
  for (One& one : w) one.query = WriteQuery(one.table);
  const std::array<mysql::Arg, 3> a0{mysql::Arg(w[0].balance), mysql::Arg(w[0].version), mysql::Arg(w[0].id)};
  const std::array<mysql::Arg, 3> a1{mysql::Arg(w[1].balance), mysql::Arg(w[1].version), mysql::Arg(w[1].id)};
  if (!trx.Batches()) {
    for (size_t i = 0; i < w.size(); i++) {
      auto r = trx.ExecArgs(w[i].query, i == 0 ? std::span<const mysql::Arg>(a0) : std::span<const mysql::Arg>(a1));
      const mysql::Reply reply{r ? errors::Error() : r.error(), r ? *r : mysql::ExecResult{}, {}};
      if (errors::Error err = Written(trx, reply, w[i].id, w[i].table)) return err;
    }
    return {};
  }
  const std::array<mysql::Statement, 2> batch{mysql::Statement{w[0].query, a0}, mysql::Statement{w[1].query, a1}};
  const std::vector<mysql::Reply> replies = trx.BatchArgs(batch);
  if (errors::Error err = Written(trx, replies[0], w[0].id, w[0].table)) return err;
  return Written(trx, replies[1], w[1].id, w[1].table);
}

// Reads both rows and writes what the move makes of them. true: written, the caller commits; false:
// the source cannot pay.
errors::Result<bool> Move(const context::Context& ctx, Trx& trx, int64_t src, int64_t dst, int64_t amount,
                          const PointFunc& router, MovedRows& rows) {
  Row s, d;
  if (errors::Error err = ReadBoth(trx, src, dst, router, s, d)) return errors::Fail(err);
  if (s.balance < amount) {
    logutils::FromContext(ctx).Info("insufficient balance",
                                    {logging::Int("balance", s.balance), logging::Int("required", amount)});
    return false;
  }
  rows = {s.balance - amount, s.version + 1, d.balance + amount, d.version + 1};
  if (errors::Error err = WriteBoth(trx, rows, src, dst, router)) return errors::Fail(err);
  return true;
}

}  // namespace

errors::Error TransferOptimistic(const context::Context& ctx, const Services& p, int64_t src, int64_t dst,
                                 int64_t amount) {
  // Before the first statement: every version acknowledged by now, what it leaves must lie above.
  auto started = StartTransfer(ctx, p, src, dst);
  if (!started) return started.error();
  const AckedBefore& before = started->before;
  mysql::PooledConn& conn = started->conn;

  SimpleTrx trx = NewSimpleTrx(ctx, *p.tso, conn, *p.conf);
  if (errors::Error err = trx.StartBatched()) return errors::Wrap(err, "create trx failed");
  MovedRows rows;
  auto moved = Move(ctx, trx, src, dst, amount, RoutePoint(*p.conf), rows);
  if (!moved && trx.StartErr()) return errors::Wrap(trx.StartErr(), "create trx failed");
  if (!moved || !*moved) {
    const errors::Error err = moved ? errors::Error() : moved.error();
    // The run is being stopped: its statements would fail anyway, and the pool drops the session.
    if (errors::Is(err, context::Canceled())) return err;
    std::vector<logging::Field> fields;
    if (err) fields.push_back(logging::Err(err));
    fields.push_back(logging::String("trx", trx.String()));
    const logging::Logger log = logutils::FromContext(ctx);
    log.With(std::move(fields)).Info("Will rollback trx.");
    if (errors::Error rbErr = trx.Rollback(); rbErr && !errors::Is(rbErr, context::Canceled()) && !ctx.Done()) {
      LogFailedRollback(log, "Rollback trx failed.", rbErr);
    }
    return err;
  }

  // A COMMIT the server refused (a certification conflict) has rolled back already; one whose
  // outcome is unknown may have applied.
  if (errors::Error err = trx.CommitOnePhase()) {
    if (CommitOutcomeUnknown(err)) InDoubt(ctx, p, src, dst, amount, rows, ReadKind::kSnapshot);
    return errors::Wrap(err, "failed to commit");
  }
  return Acknowledged(ctx, p, src, dst, amount, rows, before, ReadKind::kSnapshot);
}

}  // namespace transfer
