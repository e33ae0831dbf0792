/*
 * Rebuilds the account tables with their starting rows, and clears XA branches left prepared on
 * the server. Loading first runs the DDL through the pool, then groups the ids by the table the
 * router names and inserts them in batches on one connection, where a guard rolls back unless the
 * commit succeeded. Recovery works in two passes: it reads the full branch listing into memory,
 * then decides branch by branch, because the right ending for one half of a transfer depends on
 * whether the other half is listed too.
 */
#include "pkg/transfer/prepare.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <map>
#include <set>

#include "pkg/mysql/arg.h"
#include "pkg/transfer/config.h"
#include "pkg/transfer/router.h"

namespace transfer {

namespace {

constexpr std::string_view kTableComment = " COMMENT 'Created by tallowmere'";
constexpr size_t kBatchRows = 1000;

struct ddlGenSpec {
  std::string tableName;
  std::string indexName;
  std::string createSuffix;
};

// With partitions = 3 in the multi-table layout this gives three specs, numbered 0 to 2. The
// configured create suffix applies to the single table only.
std::vector<ddlGenSpec> DDLSpecs(const Config& conf) {
  if (!MultiTableLayout(conf)) return {{"accounts", "index_balance", conf.create_table_suffix}};
  std::vector<ddlGenSpec> out;
  for (int64_t i = 0; i < conf.partitions; i++) {
    out.push_back({NumberedName("accounts", i), NumberedName("index_balance", i), ""});
  }
  return out;
}

std::vector<std::string> DDLStatements(const Config& conf) {
  std::vector<std::string> out;
  for (const ddlGenSpec& s : DDLSpecs(conf)) {
    out.push_back(fmt::format("DROP TABLE IF EXISTS {}", s.tableName));
    out.push_back(fmt::format("CREATE TABLE {} (id INT PRIMARY KEY, balance INT NOT NULL, version INT NOT NULL "
                              "DEFAULT '0', gmt_modified TIMESTAMP DEFAULT NOW() ON UPDATE NOW()) {}{}",
                              s.tableName, s.createSuffix, kTableComment));
    out.push_back(fmt::format("CREATE INDEX {} ON {} (balance){}", s.indexName, s.tableName, kTableComment));
  }
  return out;
}

// Sends "ROLLBACK" unless the load committed; the connection goes back to the pool after it.
class LoadGuard {
 public:
  LoadGuard(const context::Context& ctx, mysql::PooledConn& conn) : ctx_(ctx), conn_(conn) {}
  // A destructor cannot return an error, so the result of the rollback is dropped; the caller
  // already has the error that led here.
  ~LoadGuard() {
    if (!committed) (void)conn_.Exec(ctx_, "ROLLBACK");
  }
  LoadGuard(const LoadGuard&) = delete;
  LoadGuard& operator=(const LoadGuard&) = delete;
  bool committed = false;

 private:
  const context::Context& ctx_;
  mysql::PooledConn& conn_;
};

}  // namespace

errors::Error PrepareData(const context::Context& ctx, mysql::Pool& db, const Config& conf, std::ostream& ddlOut) {
  if (conf.partitions < 0) return errors::Errorf("partitions must not be negative, got {}", conf.partitions);

  // The list below names only the tables of the current layout, so in the multi-table layout a
  // plain accounts table from an earlier run would otherwise stay behind.
  if (auto r = db.Exec(ctx, "DROP TABLE IF EXISTS accounts"); !r) return errors::Wrap(r.error(), "drop table failed");

  for (const std::string& ddl : DDLStatements(conf)) {
    // Flushed before execution, so a statement that fails or hangs is already visible.
    ddlOut << ddl << '\n' << std::flush;
    if (auto r = db.Exec(ctx, ddl); !r) return errors::Wrap(r.error(), "DDL failed");
  }

  // Ids grouped by table, each table's in increasing order.
  std::map<std::string, std::vector<int64_t>> ids;
  PointFunc router = RoutePoint(conf);
  for (int64_t id = 0; id < conf.row_count; id++) ids[router(id)].push_back(id);

  auto conn = db.Get(ctx);
  if (!conn) return errors::Wrap(conn.error(), "create conn failed");
  // Declared after conn and so destroyed before it, while the connection is still held for the
  // ROLLBACK.
  LoadGuard guard(ctx, *conn);
  (void)conn->Exec(ctx, "BEGIN");
  std::string insert;  // one buffer for every batch: a million rows are a thousand statements
  for (const auto& [table, tableIds] : ids) {
    for (size_t at = 0; at < tableIds.size(); at += kBatchRows) {
      // For 2500 ids in one table the batches are [0, 1000), [1000, 2000) and [2000, 2500): the
      // last end is min(2500, 3000).
      const size_t end = std::min(tableIds.size(), at + kBatchRows);
      insert.clear();
      // The version column is left out, so each account starts at the column's default of 0.
      fmt::format_to(std::back_inserter(insert), "INSERT INTO {} (id, balance) VALUES ", table);
      for (size_t i = at; i < end; i++) {
        fmt::format_to(std::back_inserter(insert), "{}({}, {})", i == at ? "" : ", ", tableIds[i],
                       conf.initial_balance);
      }
      if (auto r = conn->Exec(ctx, insert); !r) return errors::Wrap(r.error(), "DML failed");
    }
  }
  if (auto r = conn->Exec(ctx, "COMMIT"); !r) return r.error();
  // Set only after COMMIT succeeded; a failed COMMIT still leaves through the guard's ROLLBACK.
  guard.committed = true;
  return {};
}

namespace {

struct PreparedBranch {
  std::string gtrid;
  std::string bqual;
  bool hasBqual = false;
};

std::string Literal(std::string_view value) {
  std::string out = "'";
  mysql::EscapeText(out, value);
  out += "'";
  return out;
}

std::string BranchId(const PreparedBranch& b) {
  return b.hasBqual ? Literal(b.gtrid) + "," + Literal(b.bqual) : Literal(b.gtrid);
}

// "XID_<digits>": the global ids of the driver's own transfers.
bool IsTransferGtrid(std::string_view g) {
  // The length test is needed because a bare "XID_" has no non-digit after the prefix and would
  // pass the search below. "XID_42" is accepted, "XID_4a" is not.
  if (!g.starts_with("XID_") || g.size() == 4) return false;
  return g.substr(4).find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

errors::Error RecoverAll(const context::Context& ctx, mysql::Pool& db) {
  auto rows = db.Query(ctx, "XA RECOVER");
  if (!rows) return errors::Wrap(rows.error(), "XA RECOVER failed");

  std::vector<PreparedBranch> listed;
  std::vector<std::string> malformed;
  while (rows->Next()) {
    int64_t formatID = 0, gtridLength = 0, bqualLength = 0;
    std::string data;
    if (errors::Error err = rows->Scan(formatID, gtridLength, bqualLength, data)) {
      return errors::Wrap(err, "scan XA RECOVER failed");
    }
    // gtridLength is checked against the size first, so the subtraction cannot go negative, and
    // the two lengths are never added, which could overflow.
    if (gtridLength < 0 || bqualLength < 0 || gtridLength > static_cast<int64_t>(data.size()) ||
        bqualLength > static_cast<int64_t>(data.size()) - gtridLength) {
      malformed.push_back(fmt::format("gtrid_length {}, bqual_length {}, data length {}", gtridLength, bqualLength,
                                      data.size()));
      continue;
    }
    PreparedBranch b;
    if (bqualLength == 0) {
      b.gtrid = data;
    } else {
      // Data "XID_422" with lengths 6 and 1 splits into gtrid "XID_42" and bqual "2"; without the
      // lengths the boundary could not be told.
      b.gtrid = data.substr(0, static_cast<size_t>(gtridLength));
      b.bqual = data.substr(static_cast<size_t>(gtridLength), static_cast<size_t>(bqualLength));
      b.hasBqual = true;
    }
    listed.push_back(std::move(b));
  }
  // Next also returns false on an error. Going on with a partial listing could make branch 1 look
  // absent and commit a branch 2 that should be rolled back.
  if (errors::Error err = rows->Err()) return errors::Wrap(err, "scan XA RECOVER failed");
  rows->Close();

  std::set<std::pair<std::string, std::string>> present;
  for (const PreparedBranch& b : listed) {
    if (b.hasBqual) present.emplace(b.gtrid, b.bqual);
  }
  auto listedBranch = [&](const std::string& gtrid, const char* bqual) { return present.count({gtrid, bqual}) > 0; };

  std::set<std::pair<std::string, std::string>> done;
  auto end = [&](const PreparedBranch& b, std::string_view verb) -> errors::Error {
    // A branch 2 rolled back ahead of its sibling turns up again in the loop; the set makes that
    // second visit a no-op instead of a failing statement.
    if (b.hasBqual && !done.emplace(b.gtrid, b.bqual).second) return {};
    std::string statement = fmt::format("XA {} {}", verb, BranchId(b));
    if (auto r = db.Exec(ctx, statement); !r) return errors::Wrapf(r.error(), "{} failed: {}", statement, r.error());
    return {};
  };

  for (const PreparedBranch& b : listed) {
    const bool transfer = b.hasBqual && IsTransferGtrid(b.gtrid);
    if (transfer && b.bqual == "2" && !listedBranch(b.gtrid, "1")) {
      // Branch 1 committed before the run was stopped: finishing branch 2 keeps the total whole.
      if (errors::Error err = end(b, "COMMIT")) return err;
      continue;
    }
    if (transfer && b.bqual == "1" && listedBranch(b.gtrid, "2")) {
      // Branch 2 first, so that a recovery cut short never leaves it prepared without branch 1.
      if (errors::Error err = end({b.gtrid, "2", true}, "ROLLBACK")) return err;
    }
    if (errors::Error err = end(b, "ROLLBACK")) return err;
  }

  // Reported last, so that unreadable rows do not keep the other branches from being ended.
  if (!malformed.empty()) {
    return errors::Errorf("XA RECOVER rows whose lengths do not fit their data were left alone: {}",
                          fmt::join(malformed, "; "));
  }
  return {};
}

}  // namespace transfer
