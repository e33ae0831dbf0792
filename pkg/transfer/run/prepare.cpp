#include "pkg/transfer/run/prepare.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <optional>
#include <vector>

#include "pkg/mysql/dsn.h"
#include "pkg/mysql/errors.h"
#include "pkg/scope/exit.h"
#include "pkg/transfer/core/config.h"
#include "pkg/transfer/core/router.h"
#include "pkg/transfer/failure/server_errors.h"
#include "pkg/transfer/txn/shard_xa.h"
#include "pkg/transfer/txn/xa_listing.h"

namespace transfer {

namespace {

// The driver's mark on what it creates. A table carries it as its comment, unless
// create_table_suffix brings a comment of its own (a Spider front's connection string), which
// comes later in the statement and wins; the table's index carries it all the same.
constexpr std::string_view kMark = "Created by tallowmere";
constexpr std::string_view kTableComment = " COMMENT 'Created by tallowmere'";
constexpr size_t kBatchRows = 1000;

struct TableDdl {
  std::string tableName;
  std::string indexName;
  std::string createSuffix;
};

std::vector<TableDdl> TablesOf(const Config& conf) {
  if (!MultiTableLayout(conf)) return {{"accounts", "index_balance", conf.create_table_suffix}};
  std::vector<TableDdl> out;
  for (int64_t i = 0; i < conf.partitions; i++) {
    out.push_back({NumberedName("accounts", i), NumberedName("index_balance", i), ""});
  }
  return out;
}

std::vector<std::string> DDLStatements(const std::vector<TableDdl>& tables) {
  std::vector<std::string> out;
  for (const TableDdl& s : tables) {
    out.push_back(fmt::format("DROP TABLE IF EXISTS {}", s.tableName));
    // The comment right after the columns: table options may follow in any order, and a PARTITION BY
    // clause must come last, after every one of them.
    out.push_back(fmt::format("CREATE TABLE {} (id INT PRIMARY KEY, balance INT NOT NULL, version INT NOT NULL "
                              "DEFAULT '0', gmt_modified TIMESTAMP DEFAULT NOW() ON UPDATE NOW()){}{}{}",
                              s.tableName, kTableComment, s.createSuffix.empty() ? "" : " ", s.createSuffix));
    out.push_back(fmt::format("CREATE INDEX {} ON {} (balance){}", s.indexName, s.tableName, kTableComment));
  }
  return out;
}

std::vector<std::string> DDLStatements(const Config& conf) { return DDLStatements(TablesOf(conf)); }

// A shard's own table: the front's columns and index in the shard's default engine, without the
// front's suffix, which names the shards themselves.
std::vector<std::string> ShardDDLStatements() { return DDLStatements({{"accounts", "index_balance", ""}}); }

// Every table prepare drops, with the name of the index the driver gives it: the layout's own and
// `accounts`, which every layout drops (a single table left by an earlier layout).
std::vector<std::pair<std::string, std::string>> DroppedTables(const Config& conf) {
  std::vector<std::pair<std::string, std::string>> out = {{"accounts", "index_balance"}};
  for (const TableDdl& s : TablesOf(conf)) {
    if (s.tableName != "accounts") out.emplace_back(s.tableName, s.indexName);
  }
  return out;
}

// Before the first drop: a table of the name that the driver did not make is another
// application's, and dropping it would lose its data. The driver's own carries the mark as its
// comment or as its index's (see kMark). Unless conf.prepare_drops_foreign_tables says to drop
// it regardless.
errors::Error RefuseForeignTables(const context::Context& ctx, mysql::Pool& db, const Config& conf,
                                  std::string_view where = "") {
  if (conf.prepare_drops_foreign_tables) return {};
  for (const auto& [table, index] : DroppedTables(conf)) {
    const auto unknown = [&](const errors::Error& err) {
      return errors::Wrapf(err, "cannot tell whether the table {}{} was made by this driver, so it is not dropped: {}",
                           table, where, err);
    };
    std::string schema, comment;
    errors::Error err = db.QueryRow(ctx,
                                    "SELECT TABLE_SCHEMA, TABLE_COMMENT FROM information_schema.TABLES WHERE "
                                    "TABLE_SCHEMA = DATABASE() AND TABLE_NAME = ?",
                                    table)
                            .Scan(schema, comment);
    if (errors::Is(err, mysql::ErrNoRows())) continue;  // not there
    if (err) return unknown(err);
    if (comment == kMark) continue;
    int64_t marked = 0;
    if (errors::Error e = db.QueryRow(ctx,
                                      "SELECT COUNT(*) FROM information_schema.STATISTICS WHERE TABLE_SCHEMA = "
                                      "DATABASE() AND TABLE_NAME = ? AND INDEX_NAME = ? AND INDEX_COMMENT = ?",
                                      table, index, kMark)
                              .Scan(marked)) {
      return unknown(e);
    }
    if (marked > 0) continue;
    return errors::Errorf("the table {}.{}{} was not made by this driver (neither it nor an index {} of it has the "
                          "comment '{}'), and prepare would drop it with whatever it holds: name another database "
                          "in the DSN, drop or rename the table yourself, or set prepare_drops_foreign_tables = true "
                          "to have prepare drop it",
                          schema, table, where, index, kMark);
  }
  return {};
}

// Loads the tables one after the other, each in increasing id order, a batch at a time: a million
// accounts never sit in memory. Table number t of n holds the ids t, t + n, t + 2n, ... (router.h).
errors::Error LoadRows(const context::Context& ctx, mysql::PooledConn& conn, const Config& conf) {
  const std::vector<std::string> tables = RouteScan(conf)();
  const int64_t stride = static_cast<int64_t>(tables.size());
  std::string insert;  // one buffer for every batch: a million rows are a thousand statements
  for (int64_t t = 0; t < stride; t++) {
    int64_t id = t;
    while (id < conf.row_count) {
      insert.clear();
      fmt::format_to(std::back_inserter(insert), "INSERT INTO {} (id, balance) VALUES ", tables[t]);
      for (size_t n = 0; n < kBatchRows && id < conf.row_count; n++, id += stride) {
        fmt::format_to(std::back_inserter(insert), "{}({}, {})", n == 0 ? "" : ", ", id, conf.initial_balance);
      }
      if (auto r = conn.Exec(ctx, insert); !r) return errors::Wrap(r.error(), "DML failed");
    }
  }
  return {};
}

// What the tables hold once the load has committed.
struct Loaded {
  int64_t count = 0;
  int64_t sum = 0;
};

errors::Result<Loaded> ReadBack(const context::Context& ctx, mysql::PooledConn& conn, const Config& conf) {
  Loaded out;
  for (const std::string& table : RouteScan(conf)()) {
    int64_t count = 0;
    std::optional<int64_t> total;  // NULL for an empty table
    if (errors::Error err =
            conn.QueryRow(ctx, fmt::format("SELECT COUNT(*), SUM(balance) FROM {}", table)).Scan(count, total)) {
      return errors::Fail(errors::Wrapf(err, "read back {} failed: {}", table, err));
    }
    const int64_t sum = total.value_or(0);
    if (__builtin_add_overflow(out.count, count, &out.count) || __builtin_add_overflow(out.sum, sum, &out.sum)) {
      return errors::Fail(errors::Errorf("read back failed: the tables hold more than a 64-bit total"));
    }
  }
  return out;
}

// A statement on the tables that waited out the lock wait timeout (1205): the likely holder is a
// prepared XA branch of another application, which keeps its locks until someone ends it, and the
// server's error does not say so. Names the branches "XA RECOVER" lists beside the error.
errors::Error NameForeignBranches(const context::Context& ctx, mysql::Pool& db, errors::Error err) {
  if (!LockWaitTimedOut(err)) return err;
  auto conn = db.Get(ctx);
  if (!conn) return err;
  auto listing = ListXaBranches(ctx, *conn);
  if (!listing || listing->foreign.empty()) return err;
  return errors::Wrapf(err,
                       "{}; prepared XA branches of other applications may hold the table: {} (end each with XA "
                       "COMMIT or XA ROLLBACK and its id, as listed, then run prepare again)",
                       err, fmt::join(listing->foreign, "; "));
}

// Before anything on the shards is dropped: a branch a shard holds prepared keeps its rows locked
// (the DROP would wait for it) and may be a transfer's part that the front decided to commit.
errors::Error RefuseHeldShards(const context::Context& ctx, mysql::Pool& front, const ShardServers& shards) {
  std::vector<std::string> held;
  for (const ShardServer& shard : shards) {
    auto listed = ListShardBranches(ctx, shard, &front);
    if (!listed) return errors::Wrapf(listed.error(), "the shard's prepared XA branches could not be read: {}",
                                      listed.error());
    for (size_t i = 0; i < listed->listing.listed.size(); i++) {
      held.push_back(fmt::format("{} holds {} {}", shard.Label(), listed->listing.listed[i].Literal(),
                                 DecisionWords(listed->records[i])));
    }
  }
  if (held.empty()) return {};
  return errors::Errorf("the shards hold XA branches prepared, whose locks a DROP would wait on and which may hold "
                        "a part of a transfer: {}; end each on its shard (XA COMMIT where the front decided to "
                        "commit, else XA ROLLBACK; scripts/spider.sh resolve on the Spider bed), then run prepare "
                        "again",
                        fmt::join(held, "; "));
}

errors::Error MakeShardTables(const context::Context& ctx, const ShardServers& shards, std::ostream& ddlOut) {
  for (const ShardServer& shard : shards) {
    ddlOut << "-- on " << shard.Label() << '\n' << std::flush;
    for (const std::string& ddl : ShardDDLStatements()) {
      ddlOut << ddl << '\n' << std::flush;
      if (auto r = shard.pool->Exec(ctx, ddl); !r) {
        return errors::Wrapf(r.error(), "DDL failed on {}: {}", shard.Label(), r.error());
      }
    }
  }
  return {};
}

// The accounts the load put through the front must be on the shards: shard_dsns that name other
// servers than the front's would have every later figure of theirs read elsewhere.
errors::Error CheckShardsHold(const context::Context& ctx, const ShardServers& shards, const Loaded& loaded) {
  Loaded onShards;
  std::vector<std::string> each;
  for (const ShardServer& shard : shards) {
    int64_t count = 0;
    std::optional<int64_t> sum;
    if (errors::Error err =
            shard.pool->QueryRow(ctx, "SELECT COUNT(*), SUM(balance) FROM accounts").Scan(count, sum)) {
      return errors::Wrapf(err, "read back {} failed: {}", shard.Label(), err);
    }
    onShards.count += count;
    onShards.sum += sum.value_or(0);
    each.push_back(fmt::format("{} {}", shard.Label(), count));
  }
  if (onShards.count == loaded.count && onShards.sum == loaded.sum) return {};
  return errors::Errorf("the front holds {} accounts with a total of {}, but the shards hold {} with a total of {} "
                        "({}): shard_dsns must name the servers the front's table lives on",
                        loaded.count, loaded.sum, onShards.count, onShards.sum, fmt::join(each, ", "));
}

}  // namespace

errors::Error PrepareData(const context::Context& ctx, mysql::Pool& db, const Config& conf, std::ostream& ddlOut,
                          const ShardServers& shards) {
  if (conf.partitions < 0) return errors::Errorf("partitions must not be negative, got {}", conf.partitions);
  if (!shards.empty() && MultiTableLayout(conf)) {
    return errors::New("shard_dsns needs the single table of a sharded front: partitions with for_mysql make "
                       "tables of their own");
  }
  // Every statement is made before the first drop: nothing is dropped for a layout that cannot be built.
  const std::vector<std::string> ddls = DDLStatements(conf);
  if (errors::Error err = RefuseForeignTables(ctx, db, conf)) return err;
  if (errors::Error err = RefuseHeldShards(ctx, db, shards)) return err;
  for (const ShardServer& shard : shards) {
    if (errors::Error err = RefuseForeignTables(ctx, *shard.pool, conf, " on " + shard.Label())) return err;
  }

  if (auto r = db.Exec(ctx, "DROP TABLE IF EXISTS accounts"); !r) {
    return NameForeignBranches(ctx, db, errors::Wrap(r.error(), "drop table failed"));
  }
  // Before the front's table: a load through it must find the shards' tables empty.
  if (errors::Error err = MakeShardTables(ctx, shards, ddlOut)) return err;

  for (const std::string& ddl : ddls) {
    // The suffix is the configuration's: a DSN pasted into it is not printed with its password.
    ddlOut << mysql::MaskIfDSN(ddl) << '\n' << std::flush;
    if (auto r = db.Exec(ctx, ddl); !r) return NameForeignBranches(ctx, db, errors::Wrap(r.error(), "DDL failed"));
  }

  auto conn = db.Get(ctx);
  if (!conn) return errors::Wrap(conn.error(), "create conn failed");
  {
    // Unless the load committed; the connection goes back to the pool after it.
    scope::Exit rollback([&] { (void)conn->Exec(ctx, "ROLLBACK"); });
    // Without the transaction every batch would commit alone and a failure would leave a part.
    if (auto r = conn->Exec(ctx, "BEGIN"); !r) return errors::Wrap(r.error(), "BEGIN failed");
    if (errors::Error err = LoadRows(ctx, *conn, conf)) return err;
    if (auto r = conn->Exec(ctx, "COMMIT"); !r) return r.error();
    rollback.Release();
  }

  auto loaded = ReadBack(ctx, *conn, conf);
  if (!loaded) return loaded.error();
  const int64_t expectedSum = conf.row_count * conf.initial_balance;
  if (loaded->count != conf.row_count || loaded->sum != expectedSum) {
    return errors::Errorf("the load committed {} accounts with a total balance of {}, but the tables hold {} accounts "
                          "with a total of {}",
                          conf.row_count, expectedSum, loaded->count, loaded->sum);
  }
  if (!shards.empty()) return CheckShardsHold(ctx, shards, *loaded);
  return {};
}

}  // namespace transfer
