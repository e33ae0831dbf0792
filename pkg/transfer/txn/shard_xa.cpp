#include "pkg/transfer/txn/shard_xa.h"

#include <algorithm>

#include <fmt/format.h>

#include "pkg/mysql/errors.h"
#include "pkg/transfer/core/clock.h"
#include "pkg/transfer/failure/server_errors.h"

namespace transfer {

namespace {

// The id's bytes as the hexadecimal digits UNHEX() takes: a branch of another application may
// hold any byte, which no text literal would carry through the session's character set intact.
std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0xf]);
  }
  return out;
}

// The record's key over the id's own bytes: the column is padded with zero bytes to 128.
constexpr std::string_view kRecordKey =
    "format_id = ? AND gtrid_length = ? AND bqual_length = ? AND LEFT(data, ?) = UNHEX(?)";

FrontDecision DecisionOf(std::string_view status) {
  if (status == "COMMIT") return FrontDecision::kCommit;
  if (status == "NOT YET") return FrontDecision::kNotYet;
  if (status == "PREPARED") return FrontDecision::kPrepared;
  return FrontDecision::kUnknown;
}

constexpr std::chrono::milliseconds kAttachedPause{100};

}  // namespace

std::string DecisionWords(const FrontRecord& r) {
  switch (r.decision) {
    case FrontDecision::kCommit:
      return "which the front decided to commit";
    case FrontDecision::kNotYet:
      return "which the front decided not to commit (not every backend had prepared it)";
    case FrontDecision::kPrepared:
      return "which the front holds prepared for its client to decide";
    case FrontDecision::kNone:
      return "of which the front keeps no record";
    case FrontDecision::kUnknown:
      break;
  }
  return fmt::format("whose record on the front could not be read ({})", r.status);
}

FrontRecord ReadFrontRecord(const context::Context& ctx, mysql::Executor& front, const ListedBranch& b) {
  const int64_t gl = static_cast<int64_t>(b.gtrid.size()), bl = static_cast<int64_t>(b.bqual.size());
  const std::string key = Hex(b.gtrid + b.bqual);
  FrontRecord out;
  auto rows = front.Query(ctx, fmt::format("SELECT status FROM mysql.spider_xa WHERE {}", kRecordKey), b.formatID,
                          gl, bl, gl + bl, key);
  if (!rows) {
    // A server without Spider has no such table, and so no record.
    if (NoSuchTable(rows.error())) return {FrontDecision::kNone, "", {}};
    return {FrontDecision::kUnknown, rows.error().Message(), {}};
  }
  if (!rows->Next()) {
    if (errors::Error err = rows->Err()) return {FrontDecision::kUnknown, err.Message(), {}};
    return {FrontDecision::kNone, "", {}};
  }
  if (errors::Error err = rows->Scan(out.status)) return {FrontDecision::kUnknown, err.Message(), {}};
  rows->Close();
  out.decision = DecisionOf(out.status);
  if (out.decision == FrontDecision::kUnknown) out.status = fmt::format("status {:?}", out.status);
  // Which backends took part: the record of its members, where the front shows it (its password
  // column stays unread). Without it the verdict names no sibling.
  auto members = front.Query(
      ctx, fmt::format("SELECT host, port FROM mysql.spider_xa_member WHERE {} ORDER BY host, port", kRecordKey),
      b.formatID, gl, bl, gl + bl, key);
  if (members) {
    while (members->Next()) {
      std::string host, port;
      if (members->Scan(host, port)) break;
      out.members.push_back(host + ":" + port);
    }
  }
  return out;
}

errors::Result<ShardBranches> ListShardBranches(const context::Context& ctx, const ShardServer& shard,
                                                mysql::Pool* front) {
  auto conn = shard.pool->Get(ctx);
  if (!conn) return errors::Fail(errors::Wrapf(conn.error(), "{}: {}", shard.Label(), conn.error()));
  auto listing = ListXaBranches(ctx, *conn);
  if (!listing) return errors::Fail(errors::Wrapf(listing.error(), "{}: {}", shard.Label(), listing.error()));
  ShardBranches out{&shard, std::move(*listing), {}};
  if (front != nullptr && !out.listing.listed.empty()) {
    auto fc = front->Get(ctx);
    for (const ListedBranch& b : out.listing.listed) {
      out.records.push_back(fc ? ReadFrontRecord(ctx, *fc, b)
                               : FrontRecord{FrontDecision::kUnknown, fc.error().Message(), {}});
    }
  }
  return out;
}

errors::Result<std::vector<int>> EndOnShards(const context::Context& ctx, const ShardServers& shards,
                                             const DriverXaId& id, bool commit,
                                             std::chrono::milliseconds attachedWait) {
  std::vector<int> ended;
  const std::string_view verb = commit ? "COMMIT" : "ROLLBACK";
  const std::shared_ptr<const Clock> clock = ClockOf(ctx);
  for (const ShardServer& shard : shards) {
    auto conn = shard.pool->Get(ctx);
    if (!conn) return errors::Fail(errors::Wrapf(conn.error(), "{}: {}", shard.Label(), conn.error()));
    const auto giveUp = clock->Now() + attachedWait;
    for (;;) {
      auto listing = ListXaBranches(ctx, *conn);
      if (!listing) return errors::Fail(errors::Wrapf(listing.error(), "{}: {}", shard.Label(), listing.error()));
      if (!listing->Lists(id)) break;
      auto r = conn->Exec(ctx, fmt::format("XA {} ?,?", verb), XaGtrid(id), XaBqual(id));
      if (r) {
        ended.push_back(shard.number);
        break;
      }
      // Still attached to the front's link to this backend, which goes a moment after the
      // front's session does.
      if (!XaBranchUnknown(r.error()) || clock->Now() >= giveUp) {
        return errors::Fail(errors::Wrapf(r.error(), "{}: XA {} {} failed: {}", shard.Label(), verb, XaIdLiteral(id),
                                          r.error()));
      }
      if (!clock->SleepFor(ctx, kAttachedPause)) return errors::Fail(ctx.Err());
    }
  }
  return ended;
}

bool IsShardedFront(const context::Context& ctx, mysql::Executor& db) {
  std::string engine;
  if (!db.QueryRow(ctx,
                   "SELECT ENGINE FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = "
                   "'accounts'")
           .Scan(engine) &&
      engine == "SPIDER") {
    return true;
  }
  auto rows = db.Query(ctx, "SHOW GLOBAL VARIABLES LIKE 'spider_internal_xa'");
  return rows && rows->Next();
}

}  // namespace transfer
